// The configuration file a fresh start writes, byte for byte, for a given
// admin port (the command-line defaults otherwise). Shared by the store's
// tests and the end-to-end runs of the binary.
#pragma once

#include <string>

namespace tarnwick::testing {

inline std::string DefaultConfigureFile(int adminPort = 16601) {
  return "{\n"
         "\t\"BaseConfigure\": {\n"
         "\t\t\"AdminWebListenPort\": " + std::to_string(adminPort) + ",\n"
         "\t\t\"ProxyCountLimit\": 128,\n"
         "\t\t\"AdminAccount\": \"\",\n"
         "\t\t\"AdminPassword\": \"\",\n"
         "\t\t\"AllowInternetaccess\": false,\n"
         "\t\t\"GlobalMaxConnections\": 10240\n"
         "\t},\n"
         "\t\"RelayRuleList\": null,\n"
         "\t\"WhiteListConfigure\": {\n"
         "\t\t\"BaseConfigure\": {\n"
         "\t\t\t\"URL\": \"\",\n"
         "\t\t\t\"ActivelifeDuration\": 36,\n"
         "\t\t\t\"BasicAccount\": \"\",\n"
         "\t\t\t\"BasicPassword\": \"\"\n"
         "\t\t},\n"
         "\t\t\"WhiteList\": null\n"
         "\t},\n"
         "\t\"BlackListConfigure\": {\n"
         "\t\t\"BlackList\": null\n"
         "\t},\n"
         "\t\"DDNSTaskList\": null\n"
         "}\n";
}

}  // namespace tarnwick::testing
