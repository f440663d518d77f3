// Address, address-and-port and prefix parsers: any input is refused cleanly or gives a
// value whose canonical text parses back to the same value.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "internal/errors/errors.h"
#include "internal/netip/netip.h"

using namespace ferrox;

namespace {

// Three independent checks see the same input, since a text that one parser refuses may suit
// another. Each parses, formats and parses again, then tests what the value's other operations
// promise: hashing, ordering and unmapping for addresses, bracket rules for ports, masking and
// containment for prefixes. Only checkAddr also demands a message with a refusal.
std::string Q(std::string_view s) {
  return errors::Quote(s);
}

void checkAddr(std::string_view in) {
  auto a = netip::ParseAddr(in);
  if (!a.ok()) {
    FUZZ_CHECK(!a.error().Message().empty(), "empty error for " + Q(in));
    return;
  }
  FUZZ_CHECK(a->IsValid(), "invalid address from " + Q(in));
  const std::string text = a->String();
  auto again = netip::ParseAddr(text);
  FUZZ_CHECK(again.ok(), Q(in) + " -> " + Q(text) + " does not parse: " + again.error().Message());
  FUZZ_CHECK(*again == *a, Q(in) + " -> " + Q(text) + " parses to " + Q(again->String()));
  FUZZ_CHECK(again->String() == text, "canonical text not stable: " + Q(text));
  FUZZ_CHECK(again->Hash() == a->Hash(), "equal addresses hash differently: " + Q(text));
  // Ordering must agree with equality: of two equal addresses, neither comes before the other.
  FUZZ_CHECK(!(*a < *again) && !(*again < *a), "equal addresses ordered: " + Q(text));

  // The string starts non-empty so that an AppendTo that overwrites instead of appending is
  // noticed.
  std::string appended = "x";
  a->AppendTo(appended);
  FUZZ_CHECK(appended == "x" + text, "AppendTo differs from String for " + Q(text));

  const netip::Addr u = a->Unmap();
  if (a->Is4In6()) {
    FUZZ_CHECK(u.Is4() && u.Zone().empty(), "unmapping " + Q(text) + " gave " + Q(u.String()));
    FUZZ_CHECK(netip::Addr::From16(u.As16()) == a->WithZone(""),
               "As16 of the unmapped " + Q(text) + " is not the mapped address");
  } else {
    FUZZ_CHECK(u == *a, "unmapping changed " + Q(text));
  }
  if (a->Is4()) {
    FUZZ_CHECK(netip::Addr::From4(a->As4()) == *a, "From4(As4) differs for " + Q(text));
  } else {
    // The 16 bytes do not hold the zone, so it is passed separately.
    FUZZ_CHECK(netip::Addr::From16(a->As16(), a->Zone()) == *a,
               "From16(As16) differs for " + Q(text));
  }
}

void checkAddrPort(std::string_view in) {
  auto ap = netip::ParseAddrPort(in);
  if (!ap.ok()) return;
  FUZZ_CHECK(ap->IsValid(), "invalid address-and-port from " + Q(in));
  if (ap->addr().Is4()) {
    FUZZ_CHECK(in.empty() || in.front() != '[', "bracketed IPv4 accepted: " + Q(in));
  } else {
    // The empty test must come first, because front() on an empty view is undefined.
    FUZZ_CHECK(!in.empty() && in.front() == '[', "unbracketed IPv6 accepted: " + Q(in));
  }
  const std::string text = ap->String();
  auto again = netip::ParseAddrPort(text);
  FUZZ_CHECK(again.ok(), Q(in) + " -> " + Q(text) + " does not parse: " + again.error().Message());
  FUZZ_CHECK(*again == *ap, Q(in) + " -> " + Q(text) + " parses to " + Q(again->String()));
  FUZZ_CHECK(again->Hash() == ap->Hash(), "equal values hash differently: " + Q(text));
}

void checkPrefix(std::string_view in) {
  auto p = netip::ParsePrefix(in);
  if (!p.ok()) return;
  FUZZ_CHECK(p->IsValid(), "invalid prefix from " + Q(in));
  FUZZ_CHECK(p->addr().Zone().empty(), "prefix with a zone from " + Q(in));
  const std::string text = p->String();
  auto again = netip::ParsePrefix(text);
  FUZZ_CHECK(again.ok(), Q(in) + " -> " + Q(text) + " does not parse: " + again.error().Message());
  FUZZ_CHECK(*again == *p, Q(in) + " -> " + Q(text) + " parses to " + Q(again->String()));

  const netip::Prefix m = p->Masked();
  FUZZ_CHECK(m.IsValid() && m.bits() == p->bits(), "masking broke " + Q(text));
  FUZZ_CHECK(m.Masked() == m, "masking " + Q(m.String()) + " is not idempotent");
  FUZZ_CHECK(p->Contains(p->addr()), Q(text) + " does not contain its own address");
  FUZZ_CHECK(m.Contains(p->addr()), Q(m.String()) + " does not contain " + Q(text));
  // The address differs from the prefix's own only by its zone, which alone must keep it out.
  if (p->addr().Is6()) {
    FUZZ_CHECK(!p->Contains(p->addr().WithZone("z")), Q(text) + " contains a zoned address");
  }
  auto masked = netip::ParsePrefix(m.String());
  FUZZ_CHECK(masked.ok() && *masked == m, "masked text does not parse back: " + Q(m.String()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  checkAddr(in);
  checkAddrPort(in);
  checkPrefix(in);
  return 0;
}
