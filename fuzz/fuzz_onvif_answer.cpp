// A camera's ONVIF answers without the network: the bytes of an HTTP body through
// parse_soap_answer (which SoapClient::call uses for every exchange), then the answer read the
// ways the camera operations read theirs: service addresses from capabilities, profiles, presets,
// a stored preset's token.

#include "fuzz_support.h"

#include "shared/ptz/soap_client.h"

using sv::video::XmlElement;

namespace {

void read_answer(const XmlElement &answer) {
    if (const XmlElement *capabilities = answer.child(QStringLiteral("Capabilities"))) {
        for (const char *service : {"Media", "PTZ"})
            if (const XmlElement *s = capabilities->child(QString::fromLatin1(service)))
                if (const XmlElement *x = s->child(QStringLiteral("XAddr")))
                    (void)x->text.trimmed();
    }
    for (const XmlElement *profile : answer.children_named(QStringLiteral("Profiles"))) {
        (void)profile->attribute(QStringLiteral("token"));
        (void)profile->child(QStringLiteral("PTZConfiguration"));
    }
    for (const XmlElement *preset : answer.children_named(QStringLiteral("Preset"))) {
        (void)preset->attribute(QStringLiteral("token"));
        if (const XmlElement *name = preset->child(QStringLiteral("Name")))
            (void)name->text;
    }
    if (const XmlElement *token = answer.child(QStringLiteral("PresetToken")))
        (void)token->text;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv) {
    sv::fuzz::init(argc, argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    const QByteArray bytes =
        QByteArray::fromRawData(reinterpret_cast<const char *>(data), qsizetype(size));
    try {
        if (const std::optional<XmlElement> answer = sv::video::parse_soap_answer(bytes))
            read_answer(*answer);
    } catch (const sv::video::SoapError &) {
    }
    return 0;
}
