// Duration and port range texts: refused cleanly, or parsed to a value whose canonical text
// parses back to the same value.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "internal/config/config.h"
#include "internal/errors/errors.h"

using namespace ferrox;

namespace {

// Every input is tried both as a duration and as a port range, independently, so one parser may
// refuse what the other accepts. A refusal must carry a message and ends that check; an accepted
// value is turned into text, parsed again and compared, then its JSON form is compared with that
// text.
constexpr size_t kMaxDurationText = 32;

std::string Q(std::string_view s) {
  return errors::Quote(s);
}

void checkDuration(std::string_view in) {
  auto d = config::ParseDuration(in);
  if (!d.ok()) {
    FUZZ_CHECK(!d.error().Message().empty(), "empty error for " + Q(in));
    return;
  }
  const std::string text = d->String();
  FUZZ_CHECK(text.size() <= kMaxDurationText, Q(in) + " -> " + Q(text) + " is too long");
  auto again = config::ParseDuration(text);
  // The detail is evaluated only on failure, so error() is not called on a successful result.
  FUZZ_CHECK(again.ok(), Q(in) + " -> " + Q(text) + " does not parse: " + again.error().Message());
  FUZZ_CHECK(again->ns == d->ns, Q(in) + " is " + std::to_string(d->ns) + " ns but " + Q(text) +
                                     " is " + std::to_string(again->ns) + " ns");
  // The expected JSON is the bare text between quotes, so canonical text must need no escaping.
  FUZZ_CHECK(config::EncodeJSON(*d) == "\"" + text + "\"", "JSON form differs for " + Q(text));
}

void checkPortRange(std::string_view in) {
  auto r = config::ParsePortRange(in);
  if (!r.ok()) {
    FUZZ_CHECK(!r.error().Message().empty(), "empty error for " + Q(in));
    return;
  }
  FUZZ_CHECK(1 <= r->Start && r->Start <= r->End,
             Q(in) + " gave " + std::to_string(r->Start) + "-" + std::to_string(r->End));
  // Both ends belong to the range, so a single-port range contains its one port.
  FUZZ_CHECK(r->Contains(r->Start) && r->Contains(r->End), "range misses its ends: " + Q(in));
  const std::string text = r->String();
  auto again = config::ParsePortRange(text);
  FUZZ_CHECK(again.ok(), Q(in) + " -> " + Q(text) + " does not parse: " + again.error().Message());
  FUZZ_CHECK(*again == *r, Q(in) + " -> " + Q(text) + " parses to " + Q(again->String()));
  FUZZ_CHECK(config::EncodeJSON(*r) == "\"" + text + "\"", "JSON form differs for " + Q(text));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  checkDuration(in);
  checkPortRange(in);
  return 0;
}
