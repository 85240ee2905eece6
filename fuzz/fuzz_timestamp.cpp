// TimeStamp::parse on arbitrary text: what parses survives format() and compares consistently.
#include "FuzzCheck.h"
#include "TimeStamp.h"

#include <optional>

namespace {

void checkRoundTrip(const upd::TimeStamp& t)
{
    FUZZ_CHECK(t.seconds >= 0); // nothing before 0001-01-01
    const std::string text = t.format();
    const auto again = upd::TimeStamp::parse(text);
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(*again == t);
    FUZZ_CHECK(again->format() == text);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size)
{
    // One stamp per line; the first two are also compared with each other.
    std::string_view input = fuzz::bytes(data, size);
    const std::size_t nl = input.find('\n');
    const std::string_view first = input.substr(0, nl);
    const std::string_view second = nl == std::string_view::npos ? std::string_view() : input.substr(nl + 1);

    const auto a = upd::TimeStamp::parse(first);
    const auto b = upd::TimeStamp::parse(second);
    if (a)
        checkRoundTrip(*a);
    if (b)
        checkRoundTrip(*b);
    if (a && b) {
        FUZZ_CHECK((*a < *b) == (*b > *a));
        FUZZ_CHECK((*a == *b) == !(*a < *b || *b < *a));
        FUZZ_CHECK((*a == *b) == (a->format() == b->format()));
    }
    return 0;
}
