// data.json as the store reads it at start: decoded into the records, the
// start-up repairs applied, then saved and read again (state_roundtrip.h).

#include <cstdint>
#include <string_view>

#include "core/store.h"
#include "state_roundtrip.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    kvl::Data d;
    if (!kvl::decode(text, d)) return 0;
    kvl::repairData(d);
    kvl::fuzz::checkRoundTrip(d, kvl::JsonStyle::file());
    return 0;
}
