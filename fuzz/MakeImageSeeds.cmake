# cmake -DSIM=<qtravix-sim> -DOUT=<directory> -P MakeImageSeeds.cmake
# Seeds for fuzz_image: small images of both layouts, valid and faulty.
if(NOT SIM OR NOT OUT)
  message(FATAL_ERROR "SIM and OUT are required")
endif()
file(MAKE_DIRECTORY ${OUT})
set(seeds
  "adapter-crlf|adapter --records 4 --header-index 1"
  "adapter-lf-lower|adapter --records 3 --header-index 2 --line-end lf --case lower"
  "adapter-cr-first|adapter --records 2 --header-index 0 --line-end cr --case mixed --no-final-line-end"
  "adapter-no-header|adapter --records 3 --header-index -1"
  "adapter-blank-line|adapter --records 3 --header-index 2 --fault blank-line-after:0"
  "adapter-bad-check|adapter --records 3 --header-index 2 --fault wrong-check-byte:1"
  "adapter-overrun|adapter --records 1 --header-index 0 --fault text-overrun:0"
  "module-crlf|module --lines 3 --data-bytes 16"
  "module-lf-odd|module --lines 2 --data-bytes 9 --line-end lf --case lower --fault odd-digit-count:1"
  "module-long|module --lines 1 --data-bytes 129"
  "module-short-trailer|module --lines 1 --data-bytes 4 --trailer-count 6"
  "module-no-trailer|module --lines 2 --data-bytes 8 --fault no-trailer"
  "module-count-past|module --lines 2 --data-bytes 8 --fault count-past-bytes:0"
  "module-overrun|module --lines 1 --data-bytes 8 --fault text-overrun:1"
)
foreach(seed IN LISTS seeds)
  string(REPLACE "|" ";" parts "${seed}")
  list(GET parts 0 name)
  list(GET parts 1 arguments)
  separate_arguments(arguments UNIX_COMMAND "${arguments}")
  execute_process(COMMAND ${SIM} make-image ${arguments} -o ${OUT}/${name}.txt
                  COMMAND_ERROR_IS_FATAL ANY)
endforeach()
