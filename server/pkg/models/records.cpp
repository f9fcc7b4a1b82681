/*
 * Maps camera events, audit entries and floor plans to JSON objects and back. Each type has a
 * writer and a reader that name the same keys, so a key changed in one must be changed in the
 * other or the field is lost on a round trip. A floor plan contains placed cameras and drawn
 * elements, and their own conversions give the shape of its list items.
 */
#include "server/pkg/models/records.h"

namespace nvr::models {

void to_json(Json& j, const CameraEvent& v) {
  // Only the message may be left out, when it is empty; the other fields are passed without
  // OmitEmpty.
  detail::Writer{j}("id", v.ID)("camera_id", v.CameraID)("event_type", v.EventType)
      .OmitEmpty("message", v.Message)("node_id", v.NodeID)("created_at", v.CreatedAt);
}

void from_json(const Json& j, CameraEvent& v) {
  detail::Reader{j}("id", v.ID)("camera_id", v.CameraID)("event_type", v.EventType)(
      "message", v.Message)("node_id", v.NodeID)("created_at", v.CreatedAt);
}

void to_json(Json& j, const AuditEntry& v) {
  // Details is handed over as a plain string, so JSON text in it travels as an escaped string and
  // not as a nested object: {"a":1} becomes "{\"a\":1}".
  detail::Writer{j}("id", v.ID)("timestamp", v.Timestamp)("actor_type", v.ActorType)(
      "actor_id", v.ActorID)("actor_login", v.ActorLogin)("action", v.Action)(
      "resource_type", v.ResourceType)("resource_id", v.ResourceID)("details", v.Details)(
      "ip_address", v.IPAddress)("user_agent", v.UserAgent)("node_origin", v.NodeOrigin)(
      "request_id", v.RequestID);
}

void from_json(const Json& j, AuditEntry& v) {
  detail::Reader{j}("id", v.ID)("timestamp", v.Timestamp)("actor_type", v.ActorType)(
      "actor_id", v.ActorID)("actor_login", v.ActorLogin)("action", v.Action)(
      "resource_type", v.ResourceType)("resource_id", v.ResourceID)("details", v.Details)(
      "ip_address", v.IPAddress)("user_agent", v.UserAgent)("node_origin", v.NodeOrigin)(
      "request_id", v.RequestID);
}

void to_json(Json& j, const PlacedCamera& v) {
  // Rotation is a plain double here, unlike the optional one of a drawn element, so 0 cannot be
  // told apart from "not set".
  detail::Writer{j}("camera_id", v.CameraID)("x", v.X)("y", v.Y)("rotation", v.Rotation)("fov",
                                                                                         v.FOV);
}

void from_json(const Json& j, PlacedCamera& v) {
  detail::Reader{j}("camera_id", v.CameraID)("x", v.X)("y", v.Y)("rotation", v.Rotation)("fov",
                                                                                         v.FOV);
}

void to_json(Json& j, const DrawnElement& v) {
  // A wall with Length 4.5, Rotation 0 and no Text gets "length" and "rotation" but no "text" key.
  // X and Y are not optional, so an element at the origin still has its coordinates written.
  detail::Writer{j}("id", v.ID)("type", v.Type)("x", v.X)("y", v.Y)
      .OmitEmpty("length", v.Length)
      .OmitEmpty("thickness", v.Thickness)
      .OmitEmpty("rotation", v.Rotation)
      .OmitEmpty("text", v.Text)
      .OmitEmpty("font_size", v.FontSize)
      .OmitEmpty("stroke", v.Stroke)
      .OmitEmpty("stroke_width", v.StrokeWidth)
      .OmitEmpty("fill", v.Fill);
}

void from_json(const Json& j, DrawnElement& v) {
  detail::Reader{j}("id", v.ID)("type", v.Type)("x", v.X)("y", v.Y)("length", v.Length)(
      "thickness", v.Thickness)("rotation", v.Rotation)("text", v.Text)("font_size", v.FontSize)(
      "stroke", v.Stroke)("stroke_width", v.StrokeWidth)("fill", v.Fill);
}

void to_json(Json& j, const FloorPlan& v) {
  // An empty element list drops its key, whereas the optional camera list is passed without
  // OmitEmpty, so the two differ when there is nothing in them.
  detail::Writer{j}("id", v.ID)("name", v.Name)("cameras", v.Cameras)
      .OmitEmpty("elements", v.Elements)("created_at", v.CreatedAt)("updated_at", v.UpdatedAt);
}

void from_json(const Json& j, FloorPlan& v) {
  detail::Reader{j}("id", v.ID)("name", v.Name)("cameras", v.Cameras)("elements", v.Elements)(
      "created_at", v.CreatedAt)("updated_at", v.UpdatedAt);
}

}  // namespace nvr::models
