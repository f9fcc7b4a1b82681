#pragma once

// The texts operators read in incidents, exactly as they are shown.

#include <string_view>

namespace nvr::incident::texts {

inline constexpr std::string_view kCameraDownTitle = "Камера недоступна: ";
inline constexpr std::string_view kCameraOfflineDescription = "потеряна связь с камерой";
inline constexpr std::string_view kCameraErrorDescription = "ошибка камеры";
inline constexpr std::string_view kMassTitle = "Массовый сбой: камеры недоступны";
// Followed by the number of down cameras.
inline constexpr std::string_view kMassDescription = "Недоступно камер: ";
inline constexpr std::string_view kDangerTitle = "Опасность: ";
inline constexpr std::string_view kScenarioDescription = "Сработал сценарий детекции: ";
inline constexpr std::string_view kCameraBack = "auto: камера снова на связи";
inline constexpr std::string_view kCamerasBack = "auto: камеры восстановлены";
inline constexpr std::string_view kDangerGone = "auto: опасность исчезла";

}  // namespace nvr::incident::texts
