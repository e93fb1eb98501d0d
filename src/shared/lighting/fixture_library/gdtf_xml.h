#pragma once
// The element tree of a GDTF fixture description and the readers that take fixture names,
// DMX values, offsets and defaults from it. The tree holds elements only (no text, comments or
// processing instructions); tags and attribute names read "{namespace-uri}local" when
// namespaced. Stateless.

#include "shared/lighting/fixture_library/fixture_builder.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

class QByteArray;

namespace sv::internal {

struct XmlAttribute {
    std::string_view name;
    std::string_view value;
};
struct XmlStore;

// One element of a parsed document. A document's elements lie in one array in document order
// (each element before its children), so an element's subtree is the run of elements that
// follows it: walking it touches no pointer and allocates nothing. Texts are UTF-8 views of the
// document's store, which the root keeps alive: elements and views live as long as the root.
struct XmlElement {
    std::string_view tag;
    std::span<const XmlAttribute> attributes; // in document order
    std::span<const XmlElement> descendants;  // every element below this one, in document order

    // The tag without its namespace.
    std::string_view local_tag() const;
    // The attribute's value, or nothing when the element has no such attribute.
    const std::string_view *attribute(std::string_view name) const;
    // The attribute's value, empty text when missing.
    std::string_view attribute_view(std::string_view name) const;
    std::string attribute_or_empty(std::string_view name) const;

    // Set on the root only: the texts, elements and attributes that the views and spans above
    // point into.
    std::shared_ptr<const XmlStore> store;
};

// What one import may still spend: each element a search visits, each offset read and each
// channel row made costs a step. Spending past the limit throws FixtureError (Value) naming it,
// so that no description, however it is built, keeps an import busy for long.
class WorkBudget {
public:
    explicit WorkBudget(std::int64_t steps = kGdtfMaxWorkSteps)
        : _limit(steps)
        , _left(steps) {}
    void spend(std::int64_t steps) {
        if (steps > _left)
            _exhausted();
        _left -= steps;
    }

private:
    [[noreturn]] void _exhausted();

    std::int64_t _limit;
    std::int64_t _left;
};

// Parses a whole document (in its declared encoding, UTF-8 when it declares none). Nothing
// outside the bytes is fetched. Throws FixtureError (Value) "Invalid XML inside GDTF file."
// when the document is malformed or nests deeper than max_depth elements (the cause says why),
// and a FixtureError (Value) naming the limit when it has more than max_elements elements.
std::unique_ptr<XmlElement> parse_xml_document(const QByteArray &bytes, int max_depth,
                                               std::int64_t max_elements = kGdtfMaxXmlElements);

std::string local_tag_of(std::string_view tag);
// Calls visit for node and each descendant whose local tag is name, in document order, until
// visit returns false. Each element walked costs one step of budget, when one is given.
template <typename Visit>
void iter_tag(const XmlElement &node, std::string_view name, Visit &&visit,
              WorkBudget *budget = nullptr) {
    if (budget != nullptr)
        budget->spend(1);
    if (node.local_tag() == name && !visit(node))
        return;
    for (const XmlElement &element : node.descendants) {
        if (budget != nullptr)
            budget->spend(1);
        if (element.local_tag() == name && !visit(element))
            return;
    }
}
// All matches of iter_tag, in document order.
std::vector<const XmlElement *> find_all(const XmlElement &node, std::string_view name,
                                         WorkBudget *budget = nullptr);
const XmlElement &pick_fixture_node(const XmlElement &root);

// Integers beyond 64 bits saturate at the 64-bit limits: every comparison made on them here
// comes out as for the exact value.
std::optional<std::int64_t> first_int(std::string_view text);
std::optional<int> parse_default_8bit(std::string_view raw);
std::vector<std::int64_t> parse_offsets(std::string_view raw);
std::string extract_gdtf_attr_name(const XmlElement &dmx_channel, WorkBudget *budget = nullptr);
std::optional<int> extract_gdtf_default(const XmlElement &dmx_channel,
                                        WorkBudget *budget = nullptr);

} // namespace sv::internal
