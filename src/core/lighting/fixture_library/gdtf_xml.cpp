/*
 * Parses the description XML into a tree of XmlElement nodes and reads channel names, defaults and
 * offsets out of it. The parser limits depth and element count while it builds, and the recursive
 * search behind _iter_tag relies on that depth limit. Searches compare tags without their
 * namespace, go through the tree in document order and stop once the visitor returns false. A
 * caller may pass a WorkBudget, which is charged for each element visited and throws when used up.
 * Results point into the tree, so its root must outlive them.
 */
#include "gdtf_xml.h"

#include "core/json_util.h"
#include "core/lighting/fixture_library/fixture_builder.h"
#include "core/logging.h"

#include <QByteArray>
#include <QString>
#include <QXmlStreamReader>

#include <cmath>
#include <limits>

namespace sv::internal {

namespace {

log::Logger logger() {
    static const log::Logger instance = log::get("core.fixture_builder");
    return instance;
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// Decimal digits to an integer, saturating at the 64-bit limits.
std::int64_t saturating_value(std::string_view digits, bool negative) {
    // Both limits are reached through an unsigned magnitude of at most max + 1, which is the size
    // of the lowest 64-bit value.
    constexpr std::uint64_t max =
        static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    std::uint64_t magnitude = 0;
    for (char c : digits) {
        const auto d = static_cast<std::uint64_t>(c - '0');
        // Tests before multiplying, so magnitude * 10 + d cannot pass max + 1. Further digits
        // could not change a saturated result, hence the break.
        if (magnitude > (max + 1 - d) / 10) {
            magnitude = max + 1;
            break;
        }
        magnitude = magnitude * 10 + d;
    }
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
    // A digit at both ends means an underscore is never first or last, so the looks at i - 1 and i
    // + 1 below stay inside the token.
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
    // Saturation shows up as one of the two limits, so the limits themselves are refused as well.
    // Callers can then add 1 to a parsed value without overflow.
    if (value == std::numeric_limits<std::int64_t>::max() ||
        value == std::numeric_limits<std::int64_t>::min())
        return std::nullopt;
    return value;
}

// Writes a namespaced name as {uri}name, the form local_view cuts apart again. Attribute lookups
// compare this full form, so a plain key finds just attributes without a namespace.
std::string qualified(const QStringView namespace_uri, const QStringView name) {
    if (namespace_uri.isEmpty())
        return name.toString().toStdString();
    return "{" + namespace_uri.toString().toStdString() + "}" + name.toString().toStdString();
}

std::string_view local_view(std::string_view tag) {
    const auto pos = tag.find('}');
    return pos == std::string_view::npos ? tag : tag.substr(pos + 1);
}

// Recursion depth is bounded by the parser's depth limit.
bool visit_tree(const XmlElement &node, std::string_view name,
                const std::function<bool(const XmlElement &)> &visit, WorkBudget *budget) {
    // Charged for each element reached, matching or not, because walking the tree is the cost that
    // needs a bound.
    if (budget != nullptr)
        budget->spend(1);
    // A false from the visitor travels up through all levels, so neither the children nor later
    // siblings are visited.
    if (local_view(node.tag) == name && !visit(node))
        return false;
    for (const auto &child : node.children)
        if (!visit_tree(*child, name, visit, budget))
            return false;
    return true;
}

} // namespace

void WorkBudget::spend(std::int64_t steps) {
    if (steps <= _left) {
        _left -= steps;
        return;
    }
    // Emptied before the throw, so any later positive charge on the same budget fails too.
    _left = 0;
    throw FixtureError(FixtureError::Kind::Value,
                       "GDTF import needs more than " + std::to_string(_limit) + " steps of work.");
}

// Returns the first match or null. The pointer refers to the element's own storage and lasts no
// longer than that does.
const std::string *XmlElement::attribute(std::string_view name) const {
    for (const auto &[key, value] : attributes)
        if (key == name)
            return &value;
    return nullptr;
}

std::string XmlElement::attribute_or_empty(std::string_view name) const {
    const std::string *value = attribute(name);
    return value ? *value : std::string();
}

// Keeps the open elements on a stack, whose top is the parent of the next start tag. Ownership
// runs from root down through children; the stack holds plain pointers.
std::unique_ptr<XmlElement> _parse_xml_document(const QByteArray &bytes, int max_depth,
                                                std::int64_t max_elements) {
    QXmlStreamReader reader(bytes);
    std::unique_ptr<XmlElement> root;
    std::vector<XmlElement *> stack;
    std::int64_t elements = 0;
    const auto fail = [](const std::string &cause) -> std::unique_ptr<XmlElement> {
        throw FixtureError(FixtureError::Kind::Value, "Invalid XML inside GDTF file.", cause);
    };
    while (!reader.atEnd()) {
        const auto token = reader.readNext();
        if (token == QXmlStreamReader::StartElement) {
            // The stack does not yet hold the new element, so exactly max_depth levels are
            // accepted and one more fails.
            if (static_cast<int>(stack.size()) >= max_depth)
                return fail("elements nested deeper than " + std::to_string(max_depth) + " levels");
            if (++elements > max_elements)
                throw FixtureError(FixtureError::Kind::Value, "GDTF description has more than " +
                                                                  std::to_string(max_elements) +
                                                                  " elements.");
            auto element = std::make_unique<XmlElement>();
            element->tag = qualified(reader.namespaceUri(), reader.name());
            for (const QXmlStreamAttribute &attr : reader.attributes())
                element->attributes.emplace_back(qualified(attr.namespaceUri(), attr.name()),
                                                 attr.value().toString().toStdString());
            // Taken before the move below, which leaves element empty.
            XmlElement *raw = element.get();
            if (stack.empty())
                root = std::move(element);
            else
                stack.back()->children.push_back(std::move(element));
            stack.push_back(raw);
        } else if (token == QXmlStreamReader::EndElement) {
            stack.pop_back();
        }
    }
    // A syntax error or a cut-off document also ends the loop, so the partial tree must be refused
    // here.
    if (reader.hasError())
        return fail(reader.errorString().toStdString() + ": line " +
                    std::to_string(reader.lineNumber()) + ", column " +
                    std::to_string(reader.columnNumber()));
    if (!root)
        return fail("no element found");
    return root;
}

std::string _local_tag(std::string_view tag) {
    return std::string(local_view(tag));
}

void _iter_tag(const XmlElement &node, std::string_view name,
               const std::function<bool(const XmlElement &)> &visit, WorkBudget *budget) {
    visit_tree(node, name, visit, budget);
}

std::vector<const XmlElement *> _find_all(const XmlElement &node, std::string_view name,
                                          WorkBudget *budget) {
    std::vector<const XmlElement *> found;
    _iter_tag(
        node, name,
        [&found](const XmlElement &e) {
            found.push_back(&e);
            return true;
        },
        budget);
    return found;
}

// Returns the first FixtureType in document order. Without one the root itself is used, so callers
// always get a node.
const XmlElement &_pick_fixture_node(const XmlElement &root) {
    if (local_view(root.tag) == "FixtureType")
        return root;
    const XmlElement *first = nullptr;
    _iter_tag(root, "FixtureType", [&first](const XmlElement &e) {
        first = &e;
        return false;
    });
    return first ? *first : root;
}

std::optional<std::int64_t> _first_int(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        // A minus counts just when a digit follows directly: a-3 gives -3, while - 3 gives 3.
        const bool minus = text[i] == '-' && i + 1 < text.size() && is_digit(text[i + 1]);
        if (!minus && !is_digit(text[i]))
            continue;
        std::size_t start = minus ? i + 1 : i;
        std::size_t end = start;
        while (end < text.size() && is_digit(text[end]))
            ++end;
        // Stops at the first non-digit, so 128/1 gives 128. Very long digit runs saturate instead
        // of failing.
        return saturating_value(text.substr(start, end - start), minus);
    }
    return std::nullopt;
}

// Brings a default into 0 to 255, with the range chosen by the number's own size. Text without
// digits gives nothing, so the caller can try the next source.
std::optional<int> _parse_default_8bit(std::string_view raw) {
    const auto n = _first_int(raw);
    if (!n)
        return std::nullopt;
    if (*n < 0)
        return 0;
    if (*n <= 255)
        return static_cast<int>(*n);
    // Scales 65535 down to 255 by dividing by 257; 32768 gives about 127.5019 and rounds to 128.
    if (*n <= 65535)
        return static_cast<int>(std::nearbyint(static_cast<double>(*n) / 257.0));
    return 255;
}

std::vector<std::int64_t> _parse_offsets(std::string_view raw) {
    std::vector<std::int64_t> offsets;
    const auto take = [&offsets](const QString &piece) {
        std::string token = piece.toStdString();
        // Just the part after the last dot is read, so 2.14 gives offset 14.
        const auto dot = token.rfind('.');
        if (dot != std::string::npos)
            token = token.substr(dot + 1);
        const auto value = parse_int_token(token);
        if (!value) {
            logger()->debug("Cannot parse channel offset token {}", json::repr(token));
            return;
        }
        // Offsets start at 1, so zero and negative values are dropped without a log entry. Repeats
        // are kept for build_mode to remove.
        if (*value > 0)
            offsets.push_back(*value);
    };
    const QString text = json::qstr(json::trim(raw));
    QString piece;
    for (const QChar ch : text) {
        if (ch == u',' || ch == u';' || ch == u'/' || json::is_space(ch.unicode())) {
            if (!piece.isEmpty())
                take(piece);
            piece.clear();
        } else {
            piece += ch;
        }
    }
    // The last piece has no separator after it and would be lost without this.
    if (!piece.isEmpty())
        take(piece);
    return offsets;
}

// Searches from the most specific source to the least: logical channels, channel functions, then
// the channel's own Attribute and Name. The result may be empty, in which case build_mode makes up
// a name.
std::string _extract_gdtf_attr_name(const XmlElement &dmx_channel, WorkBudget *budget) {
    std::string result;
    _iter_tag(
        dmx_channel, "LogicalChannel",
        [&result](const XmlElement &e) {
            std::string value = e.attribute_or_empty("Attribute");
            if (value.empty())
                value = e.attribute_or_empty("AttributeName");
            result = json::trim(value);
            // Goes on to the next logical channel while the trimmed name is empty.
            return result.empty();
        },
        budget);
    if (!result.empty())
        return result;
    _iter_tag(
        dmx_channel, "ChannelFunction",
        [&result](const XmlElement &e) {
            result = json::trim(e.attribute_or_empty("Attribute"));
            return result.empty();
        },
        budget);
    if (!result.empty())
        return result;
    result = json::trim(dmx_channel.attribute_or_empty("Attribute"));
    if (!result.empty())
        return result;
    return json::trim(dmx_channel.attribute_or_empty("Name"));
}

// On each element Default comes before DMXFrom. The channel itself is asked first, then all
// logical channels, then all channel functions, and the first number found wins. Nothing found
// leaves the choice to _auto_default in build_mode.
std::optional<int> _extract_gdtf_default(const XmlElement &dmx_channel, WorkBudget *budget) {
    const auto own = [](const XmlElement &e) -> std::optional<int> {
        if (auto value = _parse_default_8bit(e.attribute_or_empty("Default")))
            return value;
        return _parse_default_8bit(e.attribute_or_empty("DMXFrom"));
    };
    if (auto value = own(dmx_channel))
        return value;
    std::optional<int> result;
    for (const char *tag : {"LogicalChannel", "ChannelFunction"}) {
        _iter_tag(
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
