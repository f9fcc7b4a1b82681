#pragma once

// Reading device replies by local name: devices use whatever prefixes they
// like, so "tt:Width", "ns2:Width" and "Width" are the same element.

#include <pugixml.hpp>
#include <string>
#include <string_view>

namespace nvr::onvif {

// The text after the last ':' of a qualified name.
std::string_view LocalName(std::string_view qname);
// The first child element with the local name, or a null node.
pugi::xml_node Child(pugi::xml_node n, std::string_view local);
// The text of the first child with the local name, "" when absent.
std::string ChildText(pugi::xml_node n, std::string_view local);
// Text escaped for element content and attribute values.
std::string XmlEscape(std::string_view s);

}  // namespace nvr::onvif
