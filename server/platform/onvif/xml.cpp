/*
 * Looks up elements of a pugixml tree by local name and escapes text for XML. Child matches
 * through LocalName and ChildText builds on Child; an absent element is a null node with empty
 * text, so lookups can be chained without checks.
 */
#include "server/platform/onvif/xml.h"

namespace nvr::onvif {

std::string_view LocalName(std::string_view qname) {
  auto colon = qname.rfind(':');
  return colon == std::string_view::npos ? qname : qname.substr(colon + 1);
}

pugi::xml_node Child(pugi::xml_node n, std::string_view local) {
  for (pugi::xml_node c = n.first_child(); c; c = c.next_sibling()) {
    // Processing instructions have names too, hence the type test.
    if (c.type() == pugi::node_element && LocalName(c.name()) == local) return c;
  }
  return {};
}

std::string ChildText(pugi::xml_node n, std::string_view local) {
  return Child(n, local).child_value();
}

std::string XmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace nvr::onvif
