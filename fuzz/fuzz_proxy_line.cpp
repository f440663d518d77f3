// The PROXY v1 line parser: any line is refused with an error that names a header fault, or
// parsed to a header whose formatted line parses to the same header.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "internal/errors/errors.h"
#include "internal/proxyproto/proxyproto.h"

using namespace ferrox;

namespace {

std::string Q(std::string_view s) {
  return errors::Quote(s);
}

std::string format(const proxyproto::Header& h) {
  return "PROXY " + std::string(proxyproto::Word(h.Family)) + " " + h.SourceIP.String() + " " +
         h.DestinationIP.String() + " " + std::to_string(h.SourcePort) + " " +
         std::to_string(h.DestinationPort);
}

bool same(const proxyproto::Header& a, const proxyproto::Header& b) {
  return a.Family == b.Family && a.SourceIP == b.SourceIP && a.DestinationIP == b.DestinationIP &&
         a.SourcePort == b.SourcePort && a.DestinationPort == b.DestinationPort;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  auto h = proxyproto::ParseV1Line(line);
  if (!h.ok()) {
    // Every refusal of a line is a header fault, never a read error.
    const reason::Reason why = proxyproto::ReasonOf(h.error());
    FUZZ_CHECK(
        why != reason::Reason::HeaderReadError,
        Q(line) + " gave reason " + std::string(reason::Word(why)) + " for " + h.error().Message());
    return 0;
  }

  FUZZ_CHECK(h->SourcePort != 0 && h->DestinationPort != 0, "port 0 accepted in " + Q(line));
  if (h->Family == proxyproto::Family::TCP4) {
    FUZZ_CHECK(h->SourceIP.Is4() && h->DestinationIP.Is4(), "TCP4 with IPv6: " + Q(line));
  } else {
    FUZZ_CHECK(h->Family == proxyproto::Family::TCP6,
               "family " + Q(proxyproto::Word(h->Family)) + " accepted in " + Q(line));
    FUZZ_CHECK(h->SourceIP.Is6() && !h->SourceIP.Is4In6() && h->DestinationIP.Is6() &&
                   !h->DestinationIP.Is4In6(),
               "TCP6 with IPv4 or mapped address: " + Q(line));
  }

  const std::string text = format(*h);
  auto again = proxyproto::ParseV1Line(text);
  FUZZ_CHECK(again.ok(), Q(line) + " -> " + Q(text) + " is refused: " + again.error().Message());
  FUZZ_CHECK(same(*again, *h), Q(line) + " -> " + Q(text) + " parses to " + Q(format(*again)));
  return 0;
}
