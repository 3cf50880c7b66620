#pragma once
#include <string>

#include "AdapterIdentity.h"
#include "AdapterVerify.h"
#include "UpdateProcedure.h"

namespace qtravix::cli {

// A result as people read it and as programs read it (one JSON object, one
// line, no line end).
struct ResultLines {
  std::string text;
  std::string json;
  bool failure = false;
};

// `port` is the adapter as the user named it.
ResultLines DescribeIdentity(const std::string& port, const AdapterIdentity& identity);
ResultLines DescribeCheck(const CheckResult& result);
ResultLines DescribeVerify(const VerifyOutcome& outcome);
// An image without a version text cannot be compared.
ResultLines DescribeNothingToVerify();

}  // namespace qtravix::cli
