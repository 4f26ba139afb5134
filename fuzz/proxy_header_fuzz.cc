// The PROXY header reader on bytes from a trusted front. A header it
// accepts fits its bound and its length; built again from what it read, it
// reads back to the same endpoints; a shorter prefix of an accepted header
// is never refused.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "base/proxy_protocol.h"

namespace base = tarnwick::base;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> in(data, size);
  const auto h = base::ParseProxyHeader(in);
  if (!h.ok()) {
    const int code = h.error().Code();
    if (code != base::kProxyHeaderIncomplete && code != base::kProxyHeaderMalformed) abort();
    if (code == base::kProxyHeaderIncomplete && size >= base::kProxyHeaderMaxSize) abort();
    return 0;
  }
  if (h->size == 0 || h->size > size) abort();
  if (h->version == 1 && h->size > base::kProxyV1MaxSize) abort();
  if (h->version == 2 && h->size > base::kProxyHeaderMaxSize) abort();
  const auto prefix = base::ParseProxyHeader(in.first(h->size - 1));
  if (prefix.ok() || prefix.error().Code() != base::kProxyHeaderIncomplete) abort();
  if (h->source.has_value() != h->destination.has_value()) abort();
  for (const std::string& again : {base::BuildProxyHeaderV1(h->source, h->destination),
                                   base::BuildProxyHeaderV2(h->source, h->destination, false)}) {
    const auto back = base::ParseProxyHeader(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(again.data()), again.size()));
    if (!back.ok() || back->size != again.size()) abort();
    if (h->source && (back->source != h->source || back->destination != h->destination)) {
      // IPv4-mapped pairs are sent as IPv4: compare the unmapped forms.
      if (base::ProxyEndpointText(*back->source) != base::ProxyEndpointText(*h->source) ||
          base::ProxyEndpointText(*back->destination) != base::ProxyEndpointText(*h->destination)) {
        abort();
      }
    }
  }
  return 0;
}
