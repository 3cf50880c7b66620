/*
 * Hands the command line to FlashMain and returns its exit status.
 */
#include "FlashMain.h"

int main(int argc, char** argv) { return qtravix::cli::FlashMain(argc, argv); }
