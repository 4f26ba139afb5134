#include "web/net_interfaces.h"

#include "config/net_interface.h"

namespace tarnwick::web {

Reply netinterfaces(const Request&) {
  const auto list = config::ListInterfaceAddresses();
  if (!list.ok() || list->empty()) return Reply::Ret(0).With("data", nullptr);
  boost::json::array rows;
  for (const auto& i : *list) {
    boost::json::array addrs;
    for (const auto& a : i.Addrs) addrs.emplace_back(a);
    rows.push_back(boost::json::object{{"Name", i.Name}, {"Up", i.Up}, {"Addrs", std::move(addrs)}});
  }
  return Reply::Ret(0).With("data", std::move(rows));
}

}  // namespace tarnwick::web
