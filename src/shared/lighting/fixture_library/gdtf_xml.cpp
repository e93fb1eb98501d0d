/*
 * Turns the bytes of a GDTF description into a flat element tree, then reads attribute names,
 * default levels and channel offsets from its elements. parse_xml_document passes the start and
 * end tokens of a QXmlStreamReader to a TreeBuilder, which appends to the arrays of one XmlStore
 * and records each element's place by index. Only after the last token does finish turn the
 * indices into spans and give the store to the root, so the order start, end, finish matters. The
 * extract functions search the tree through iter_tag, which charges a WorkBudget when the caller
 * passes one, and the number parsers work on plain text.
 */
#include "gdtf_xml.h"

#include "core/logging.h"
#include "core/loose_values.h"
#include "core/utf8.h"
#include "shared/lighting/fixture_library/fixture_builder.h"

#include <QByteArray>
#include <QString>
#include <QXmlStreamReader>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory_resource>

namespace sv::internal {

// A parsed document's texts (UTF-8, in an arena: they never move), elements and attributes.
struct XmlStore {
    explicit XmlStore(std::size_t text_bytes)
        : text(text_bytes) {}

    std::pmr::monotonic_buffer_resource text;
    // The spans in every XmlElement point into these two vectors, so neither may grow once
    // TreeBuilder::finish has set them.
    std::vector<XmlElement> elements;
    std::vector<XmlAttribute> attributes;
};

namespace {

const log::Logger &logger() {
    static const log::Logger instance = log::get("core.fixture_builder");
    return instance;
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// Decimal digits to an integer, saturating at the 64-bit limits.
std::int64_t saturating_value(std::string_view digits, bool negative) {
    // magnitude is held unsigned because it may reach max + 1, the size of the most negative
    // 64-bit value; that same number also stands for anything larger.
    constexpr std::uint64_t max =
        static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    std::uint64_t magnitude = 0;
    for (char c : digits) {
        const auto d = static_cast<std::uint64_t>(c - '0');
        // Tests before multiplying, so the product cannot wrap. With magnitude 922337203685477580,
        // a digit 8 passes and gives exactly 2^63, while a digit 9 lowers the bound to
        // 922337203685477579 and saturates.
        if (magnitude > (max + 1 - d) / 10) {
            magnitude = max + 1;
            break;
        }
        magnitude = magnitude * 10 + d;
    }
    // A magnitude of 2^63 is returned as the minimum directly: cast to a signed value first, it
    // could not be negated without overflow.
    if (negative)
        return magnitude > max ? std::numeric_limits<std::int64_t>::min()
                               : -static_cast<std::int64_t>(magnitude);
    return magnitude > max ? std::numeric_limits<std::int64_t>::max()
                           : static_cast<std::int64_t>(magnitude);
}

// "[+-]digits" with single underscores between digits; nothing when it is not such a text or
// does not fit in 64 bits.
std::optional<std::int64_t> parse_int_token(std::string_view token) {
    bool negative = false;
    if (!token.empty() && (token[0] == '+' || token[0] == '-')) {
        negative = token[0] == '-';
        token.remove_prefix(1);
    }
    // Requiring a digit at both ends also keeps token[i - 1] and token[i + 1] below within the
    // text, since an underscore can then only stand inside it. "1_000" reads as 1000; "1__0" and
    // "_1" give nothing.
    if (token.empty() || !is_digit(token.front()) || !is_digit(token.back()))
        return std::nullopt;
    std::string digits;
    for (std::size_t i = 0; i < token.size(); ++i) {
        if (token[i] == '_') {
            if (!is_digit(token[i - 1]) || !is_digit(token[i + 1]))
                return std::nullopt;
            continue;
        }
        if (!is_digit(token[i]))
            return std::nullopt;
        digits += token[i];
    }
    const std::int64_t value = saturating_value(digits, negative);
    // saturating_value reports overflow by returning a limit, so a result equal to either limit is
    // taken as not fitting.
    if (value == std::numeric_limits<std::int64_t>::max() ||
        value == std::numeric_limits<std::int64_t>::min())
        return std::nullopt;
    return value;
}

bool is_ascii(QStringView text) {
    return std::all_of(text.begin(), text.end(), [](QChar c) { return c.unicode() < 0x80; });
}

// Text from the reader as UTF-8: ASCII as it stands, anything else through Qt's encoder.
void append_utf8(std::string &out, QStringView text) {
    if (is_ascii(text)) {
        out.append(text.utf16(), text.utf16() + text.size());
        return;
    }
    const QByteArray encoded = text.toUtf8();
    out.append(encoded.constData(), static_cast<std::size_t>(encoded.size()));
}

// "{namespace-uri}name", or the bare name outside any namespace.
void assign_qualified(std::string &out, QStringView namespace_uri, QStringView name) {
    // Clearing keeps the capacity, so the builder's scratch string is seldom reallocated from one
    // name to the next.
    out.clear();
    if (!namespace_uri.isEmpty()) {
        out += '{';
        append_utf8(out, namespace_uri);
        out += '}';
    }
    append_utf8(out, name);
}

bool is_offset_separator(char32_t ch) {
    return ch == U',' || ch == U';' || ch == U'/' || utf8::is_space(ch);
}

std::string_view local_view(std::string_view tag) {
    const auto pos = tag.find('}');
    return pos == std::string_view::npos ? tag : tag.substr(pos + 1);
}

// Where an element's attributes and descendants lie in the document's arrays, while they grow.
// The element cap keeps the counts within 32 bits.
struct Extent {
    // An index and not a pointer, because the attribute array may be reallocated while later
    // elements are read.
    std::size_t first_attribute = 0;
    std::uint32_t attribute_count = 0;
    std::uint32_t descendant_count = 0;
};

// Builds the document's arrays from the reader's tokens. Texts go to the store's arena at once
// (they never move); the elements' spans are set once the arrays have stopped growing.
class TreeBuilder {
public:
    TreeBuilder(const QByteArray &bytes, int max_depth, std::int64_t max_elements);

    void start_element(const QXmlStreamReader &reader);
    void end_element();
    std::unique_ptr<XmlElement> finish();

private:
    std::string_view _keep(QStringView namespace_uri, QStringView name);

    int _max_depth;
    std::int64_t _max_elements;
    // finish moves this into the root, so a builder yields one tree and cannot be used afterwards.
    std::shared_ptr<XmlStore> _store;
    // Runs parallel to the store's elements: entry i describes element i, and start_element must
    // append to both.
    std::vector<Extent> _extents;
    std::vector<std::size_t> _open; // indices of the elements not yet closed
    // Siblings of one kind come in long runs (channel sets, geometry references) with the same
    // attributes: an ASCII name without a namespace that equals last (the previous element's tag,
    // or its attribute name at the same place) shares that text instead of copying it again.
    std::string_view _keep_name(QStringView namespace_uri, QStringView name,
                                std::string_view &last);

    std::string _scratch;
    // Views of text already in the arena, so they stay valid while the arrays grow. An empty view
    // means there is nothing to share.
    std::string_view _last_tag;
    std::vector<std::string_view> _last_attribute_names;
};

[[noreturn]] void invalid_xml(const std::string &cause) {
    throw FixtureError(FixtureError::Kind::Value, "Invalid XML inside GDTF file.", cause);
}

TreeBuilder::TreeBuilder(const QByteArray &bytes, int max_depth, std::int64_t max_elements)
    : _max_depth(max_depth)
    , _max_elements(max_elements)
    , _store(std::make_shared<XmlStore>(static_cast<std::size_t>(bytes.size() / 2) + 64)) {
    // A guess that spares most copies of growing arrays: in a GDTF description an element takes
    // at least 48 bytes and an attribute 24, nearly always.
    const auto size = static_cast<std::size_t>(bytes.size());
    // For 48,000 bytes this reserves 1001 elements, and 2001 attributes below. The element cap
    // bounds the first figure, so a large input does not reserve room for elements that would be
    // refused anyway.
    _store->elements.reserve(std::min(size / 48, static_cast<std::size_t>(max_elements)) + 1);
    _extents.reserve(_store->elements.capacity());
    _store->attributes.reserve(size / 24 + 1);
}

std::string_view TreeBuilder::_keep(QStringView namespace_uri, QStringView name) {
    const auto size = static_cast<std::size_t>(name.size());
    // Covers empty attribute values without an allocation. The attribute itself is still recorded,
    // so attribute() can tell an empty value from a missing one.
    if (size == 0 && namespace_uri.isEmpty())
        return {};
    if (namespace_uri.isEmpty()) {
        // The common case, ASCII, is copied straight into the arena; what the copy finds to be
        // anything else is left there unused and goes through the encoder below.
        char *text = static_cast<char *>(_store->text.allocate(size, 1));
        // Collects the bits of every unit, so one comparison after the loop replaces a test per
        // character: a single unit of 0x80 or more leaves a bit set that keeps seen from being
        // below 0x80.
        char16_t seen = 0;
        for (std::size_t i = 0; i < size; ++i) {
            const char16_t unit = name.utf16()[i];
            seen |= unit;
            text[i] = static_cast<char>(unit);
        }
        if (seen < 0x80)
            return {text, size};
    }
    // The length in UTF-8 is known only after encoding, so the text is built in the scratch string
    // first and then copied into an arena block of exactly that size.
    assign_qualified(_scratch, namespace_uri, name);
    char *text = static_cast<char *>(_store->text.allocate(_scratch.size(), 1));
    std::copy(_scratch.begin(), _scratch.end(), text);
    return {text, _scratch.size()};
}

void TreeBuilder::start_element(const QXmlStreamReader &reader) {
    std::vector<XmlElement> &elements = _store->elements;
    // _open holds the ancestors of the new element, and the test comes before it is added: with a
    // limit of 2 the root and its children pass and a grandchild is refused.
    if (static_cast<int>(_open.size()) >= _max_depth)
        invalid_xml("elements nested deeper than " + std::to_string(_max_depth) + " levels");
    if (static_cast<std::int64_t>(elements.size()) >= _max_elements)
        throw FixtureError(FixtureError::Kind::Value, "GDTF description has more than " +
                                                          std::to_string(_max_elements) +
                                                          " elements.");
    _open.push_back(elements.size());
    elements.emplace_back().tag = _keep_name(reader.namespaceUri(), reader.name(), _last_tag);
    // A const list: iterating a shared QList that is not const would copy it.
    const QXmlStreamAttributes attributes = reader.attributes();
    Extent &extent = _extents.emplace_back();
    // An element's attributes are all appended below before the next start token is handled, so
    // they lie side by side and a first index with a count describes them.
    extent.first_attribute = _store->attributes.size();
    extent.attribute_count = static_cast<std::uint32_t>(attributes.size());
    // Must happen before the loop, which passes references to these slots into _keep_name; a
    // resize in between would leave them dangling. The list never shrinks, so slots past this
    // element's attributes keep older names.
    if (_last_attribute_names.size() < static_cast<std::size_t>(attributes.size()))
        _last_attribute_names.resize(static_cast<std::size_t>(attributes.size()));
    for (qsizetype i = 0; i < attributes.size(); ++i) {
        const QXmlStreamAttribute &attr = attributes[i];
        const std::string_view attr_name = _keep_name(
            attr.namespaceUri(), attr.name(), _last_attribute_names[static_cast<std::size_t>(i)]);
        _store->attributes.push_back({attr_name, _keep({}, attr.value())});
    }
}

std::string_view TreeBuilder::_keep_name(QStringView namespace_uri, QStringView name,
                                         std::string_view &last) {
    // The kept text is compared as Latin-1, which agrees with UTF-8 only for ASCII. That is why
    // last is filled only with ASCII names and emptied after any other.
    if (namespace_uri.isEmpty() && !last.empty() && name == QLatin1StringView(last))
        return last;
    const std::string_view kept = _keep(namespace_uri, name);
    last = namespace_uri.isEmpty() && is_ascii(name) ? kept : std::string_view();
    return kept;
}

void TreeBuilder::end_element() {
    // Relies on the reader reporting an end token only for an element it has started, so _open is
    // not empty here.
    const std::size_t index = _open.back();
    _open.pop_back();
    // Everything appended since this element was opened lies below it. If the root is 0, its child
    // 1 and a grandchild 2, closing the child finds 3 elements and counts 3 - 1 - 1 = 1
    // descendant.
    _extents[index].descendant_count =
        static_cast<std::uint32_t>(_store->elements.size() - index - 1);
}

std::unique_ptr<XmlElement> TreeBuilder::finish() {
    std::vector<XmlElement> &elements = _store->elements;
    if (elements.empty())
        invalid_xml("no element found");
    for (std::size_t i = 0; i < elements.size(); ++i) {
        const Extent &extent = _extents[i];
        elements[i].attributes = std::span<const XmlAttribute>(
            _store->attributes.data() + extent.first_attribute, extent.attribute_count);
        elements[i].descendants =
            std::span<const XmlElement>(elements.data() + i + 1, extent.descendant_count);
    }
    // The root is a copy of the first element (its spans point into the store) that keeps the
    // store alive.
    auto root = std::make_unique<XmlElement>(elements.front());
    // Only the copy gets the pointer. If the first element inside the array held it too, the store
    // would own itself and never be freed.
    root->store = std::move(_store);
    return root;
}

} // namespace

void WorkBudget::_exhausted() {
    // Leaves the budget spent even if a caller catches the error. With 3 steps left, spend(5)
    // throws, and a later spend(1) then throws as well instead of going through.
    _left = 0;
    throw FixtureError(FixtureError::Kind::Value,
                       "GDTF import needs more than " + std::to_string(_limit) + " steps of work.");
}

std::string_view XmlElement::local_tag() const {
    // A tag without a namespace is an XML name, which holds no "}".
    return tag.empty() || tag.front() != '{' ? tag : local_view(tag);
}

const std::string_view *XmlElement::attribute(std::string_view name) const {
    // Names are compared as stored, so an attribute in a namespace is found only under its full
    // "{namespace-uri}name".
    for (const XmlAttribute &attr : attributes)
        if (attr.name == name)
            return &attr.value;
    return nullptr;
}

std::string_view XmlElement::attribute_view(std::string_view name) const {
    const std::string_view *value = attribute(name);
    return value ? *value : std::string_view();
}

std::string XmlElement::attribute_or_empty(std::string_view name) const {
    return std::string(attribute_view(name));
}

std::unique_ptr<XmlElement> parse_xml_document(const QByteArray &bytes, int max_depth,
                                               std::int64_t max_elements) {
    QXmlStreamReader reader(bytes);
    TreeBuilder builder(bytes, max_depth, max_elements);
    while (!reader.atEnd()) {
        const auto token = reader.readNext();
        if (token == QXmlStreamReader::StartElement)
            builder.start_element(reader);
        else if (token == QXmlStreamReader::EndElement)
            builder.end_element();
    }
    // Must come before finish: atEnd also turns true on an error, and elements still open at that
    // point have a descendant count of 0, so the tree would look complete while missing its
    // structure.
    if (reader.hasError())
        invalid_xml(reader.errorString().toStdString() + ": line " +
                    std::to_string(reader.lineNumber()) + ", column " +
                    std::to_string(reader.columnNumber()));
    return builder.finish();
}

std::string local_tag_of(std::string_view tag) {
    return std::string(local_view(tag));
}

std::vector<const XmlElement *> find_all(const XmlElement &node, std::string_view name,
                                         WorkBudget *budget) {
    // The pointers lead into the tree, or to node itself when it matches, so they are usable only
    // while the root lives.
    std::vector<const XmlElement *> found;
    iter_tag(
        node, name,
        [&found](const XmlElement &e) {
            found.push_back(&e);
            return true;
        },
        budget);
    return found;
}

const XmlElement &pick_fixture_node(const XmlElement &root) {
    // Falls back in steps: the root itself, the first FixtureType below it, then the root again,
    // so the caller gets a node even when no element has that tag.
    if (local_view(root.tag) == "FixtureType")
        return root;
    const XmlElement *first = nullptr;
    iter_tag(root, "FixtureType", [&first](const XmlElement &e) {
        first = &e;
        return false;
    });
    return first ? *first : root;
}

std::optional<std::int64_t> first_int(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        // A minus counts only directly before a digit. "128/1" gives 128, "--5" gives -5, and
        // "1-5" gives 1 because the scan stops at the first number.
        const bool minus = text[i] == '-' && i + 1 < text.size() && is_digit(text[i + 1]);
        if (!minus && !is_digit(text[i]))
            continue;
        std::size_t start = minus ? i + 1 : i;
        std::size_t end = start;
        while (end < text.size() && is_digit(text[end]))
            ++end;
        return saturating_value(text.substr(start, end - start), minus);
    }
    return std::nullopt;
}

std::optional<int> parse_default_8bit(std::string_view raw) {
    const auto n = first_int(raw);
    if (!n)
        return std::nullopt;
    if (*n < 0)
        return 0;
    if (*n <= 255)
        return static_cast<int>(*n);
    // The size of the number alone decides the scale: up to 255 it is taken as it stands, above
    // that as a 16-bit level. 65535 / 257 is exactly 255, so the ends of both ranges meet; 32768
    // becomes 128. Larger numbers are held at 255.
    if (*n <= 65535)
        return static_cast<int>(std::nearbyint(static_cast<double>(*n) / 257.0));
    return 255;
}

std::vector<std::int64_t> parse_offsets(std::string_view raw) {
    std::vector<std::int64_t> offsets;
    const auto take = [&offsets](std::string_view token) {
        // Only the part after the last dot is the offset. "1.5, 1.6;x/0" yields 5 and 6: "x" is
        // logged and skipped without stopping the rest, and 0 is dropped because offsets start at
        // 1. Order and duplicates are kept.
        const auto dot = token.rfind('.');
        if (dot != std::string_view::npos)
            token.remove_prefix(dot + 1);
        const auto value = parse_int_token(token);
        if (!value) {
            logger()->debug("Cannot parse channel offset token {}", values::repr(token));
            return;
        }
        if (*value > 0)
            offsets.push_back(*value);
    };
    const bool ascii = std::all_of(raw.begin(), raw.end(),
                                   [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (ascii) {
        // Separators at either end only make empty pieces, which are skipped: no trim needed.
        std::size_t start = 0;
        // The loop runs one step past the end so that the last piece, which has no separator after
        // it, is taken too.
        for (std::size_t i = 0; i <= raw.size(); ++i) {
            if (i < raw.size() && !is_offset_separator(static_cast<unsigned char>(raw[i])))
                continue;
            if (i > start)
                take(raw.substr(start, i - start));
            start = i + 1;
        }
        return offsets;
    }
    // Decoded first, so that separators are tested on characters and not on single bytes of a
    // UTF-8 sequence.
    const QString text = utf8::qstr(utf8::trim(raw));
    QString piece;
    for (const QChar ch : text) {
        if (is_offset_separator(ch.unicode())) {
            if (!piece.isEmpty())
                take(piece.toStdString());
            piece.clear();
        } else {
            piece += ch;
        }
    }
    if (!piece.isEmpty())
        take(piece.toStdString());
    return offsets;
}

std::string extract_gdtf_attr_name(const XmlElement &dmx_channel, WorkBudget *budget) {
    std::string result;
    iter_tag(
        dmx_channel, "LogicalChannel",
        [&result](const XmlElement &e) {
            std::string_view value = e.attribute_view("Attribute");
            if (value.empty())
                value = e.attribute_view("AttributeName");
            // A blank value leaves result empty, which keeps the search going and lets the stages
            // below test result alone. The first usable name in document order wins.
            result = utf8::trim(value);
            return result.empty();
        },
        budget);
    if (!result.empty())
        return result;
    // Reached only when no logical channel names an attribute. This walks the whole channel again,
    // so the budget is charged a second time.
    iter_tag(
        dmx_channel, "ChannelFunction",
        [&result](const XmlElement &e) {
            result = utf8::trim(e.attribute_view("Attribute"));
            return result.empty();
        },
        budget);
    if (!result.empty())
        return result;
    result = utf8::trim(dmx_channel.attribute_view("Attribute"));
    if (!result.empty())
        return result;
    return utf8::trim(dmx_channel.attribute_view("Name"));
}

std::optional<int> extract_gdtf_default(const XmlElement &dmx_channel, WorkBudget *budget) {
    const auto own = [](const XmlElement &e) -> std::optional<int> {
        // A missing attribute reads as empty text, which holds no integer, so DMXFrom is tried
        // both when Default is absent and when it has no number in it.
        if (auto value = parse_default_8bit(e.attribute_view("Default")))
            return value;
        return parse_default_8bit(e.attribute_view("DMXFrom"));
    };
    if (auto value = own(dmx_channel))
        return value;
    std::optional<int> result;
    // Every LogicalChannel is tried before any ChannelFunction, whatever their order in the
    // document. A default of 0 is a value and ends the search. When nothing is found below a
    // channel with 10 descendants, the two walks cost 2 * 11 = 22 steps.
    for (const char *tag : {"LogicalChannel", "ChannelFunction"}) {
        iter_tag(
            dmx_channel, tag,
            [&](const XmlElement &e) {
                result = own(e);
                return !result.has_value();
            },
            budget);
        if (result)
            return result;
    }
    return std::nullopt;
}

} // namespace sv::internal
