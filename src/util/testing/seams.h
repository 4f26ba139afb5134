// Test programs only: fixed clocks for the signers, an extra trusted CA for
// outbound requests.
#pragma once

#include <string>

namespace tarnwick::util {

// The time stamp BaiduSigner uses (empty: the clock).
void SetBaiduSignerClockForTest(std::string timestamp);

// The time and nonce AliyunSigner uses (empty texts: the clock
// and the process-wide counter).
void SetAliyunSignerClockForTest(std::string timestamp, std::string nonce);

// Also trust this CA (PEM) for every later request of the process. An empty
// text stops trusting it.
void TrustExtraCAForTest(std::string pem);

}  // namespace tarnwick::util
