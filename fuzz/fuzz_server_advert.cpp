// Server adverts as the discovery scanner reads a datagram: decode_json, then
// ServerAdvert::from_dict. An accepted advert must read back unchanged from the datagram the
// broadcaster would send for it.

#include "fuzz_support.h"

#include "remote/server_advert.h"

using sv::remote::ServerAdvert;

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv) {
    sv::fuzz::init(argc, argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    const std::optional<sv::remote::Json> value =
        sv::remote::decode_json(sv::fuzz::bytes_of(data, size));
    if (!value)
        return 0;
    const std::optional<ServerAdvert> advert = ServerAdvert::from_dict(*value);
    if (!advert)
        return 0;
    (void)std::hash<ServerAdvert>{}(*advert);
    (void)advert->is_protocol_compatible();

    const std::optional<sv::remote::Json> sent =
        sv::remote::decode_json(sv::remote::encode_json(advert->to_dict()));
    if (!sent)
        sv::fuzz::fail("the datagram of an accepted advert does not decode");
    const std::optional<ServerAdvert> again = ServerAdvert::from_dict(*sent);
    if (!again || *again != *advert)
        sv::fuzz::fail("an accepted advert reads back differently from its own datagram");
    return 0;
}
