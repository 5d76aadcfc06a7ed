// The command results that are no other layer's records: plain values the
// commands hand back and the transport writes out.
#pragma once

#include <string>

namespace korvane::records {

struct ScanStarted {
  std::string scan_id;
};

struct CancelScanResult {
  bool cancellation_requested = false;
};

struct CopyPathPayload {
  std::string text;
};

}  // namespace korvane::records
