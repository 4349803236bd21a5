#include "ui/theme.h"

#include <array>
#include <cmath>

namespace vemlo::ui {
namespace {

constexpr Rgba TRANSPARENT{0, 0, 0, 0};
constexpr Rgba WHITE = gray(255);

// The toolkit's dark defaults are kept where the table marks them: the
// non-interactive button fill and foreground, the hovered and active
// foreground strokes, and every expansion.
constexpr std::array<WidgetVisuals, 4> VISUALS{{
    // NonInteractive
    {8.0f, CARD_BG, gray(27), Stroke{1.0f, BORDER}, Stroke{1.0f, gray(140)}, 0.0f},
    // Inactive
    {8.0f, WIDGET_BG, WIDGET_BG, Stroke{1.0f, BORDER}, Stroke{1.0f, TEXT}, 0.0f},
    // Hovered
    {8.0f, WIDGET_BG, WIDGET_HOVER_BG, Stroke{1.0f, ACCENT_HOVER_BORDER}, Stroke{1.5f, gray(240)}, 1.0f},
    // Active
    {8.0f, ACCENT_PRESSED, ACCENT_PRESSED, Stroke{1.0f, ACCENT}, Stroke{2.0f, WHITE}, 1.0f},
}};

Rgba unpremultiply(Rgba c) {
  if (c.a == 0) return TRANSPARENT;
  if (c.a == 255) return c;
  auto channel = [a = static_cast<float>(c.a)](std::uint8_t v) {
    const float x = std::round(static_cast<float>(v) * 255.0f / a);
    return static_cast<std::uint8_t>(x > 255.0f ? 255.0f : x);
  };
  return Rgba{channel(c.r), channel(c.g), channel(c.b), c.a};
}

}  // namespace

ImU32 to_imgui(Rgba premultiplied) {
  const Rgba s = unpremultiply(premultiplied);
  return IM_COL32(s.r, s.g, s.b, s.a);
}

ImVec4 to_imgui_vec4(Rgba premultiplied) {
  return ImGui::ColorConvertU32ToFloat4(to_imgui(premultiplied));
}

ImU32 styled(Rgba premultiplied) { return ImGui::GetColorU32(to_imgui(premultiplied)); }

const WidgetVisuals& widget_visuals(WidgetState state) {
  return VISUALS[static_cast<std::size_t>(state)];
}

void install_style(FontSet& fonts, float pixels_per_point, float units_per_point) {
  fonts.build(pixels_per_point, units_per_point);
  const float scale = units_per_point;
  ImGuiStyle style;  // the toolkit's default sizes
  style.ScaleAllSizes(scale);
  style.ItemSpacing = ImVec2(ITEM_SPACING.x * scale, ITEM_SPACING.y * scale);
  style.FramePadding = ImVec2(BUTTON_PADDING.x * scale, BUTTON_PADDING.y * scale);
  // The window owns its whole surface; no ImGui window chrome shows.
  style.WindowPadding = ImVec2(0.0f, 0.0f);
  style.WindowBorderSize = 0.0f;
  style.WindowRounding = 0.0f;
  style.ChildBorderSize = 0.0f;
  style.ChildRounding = 0.0f;
  // A disabled block fades to about half, on top of the dark panel.
  style.DisabledAlpha = 0.5f;
  ImGui::GetStyle() = style;
}

void apply_visuals(float scale) {
  ImGuiStyle& style = ImGui::GetStyle();
  ImGui::StyleColorsDark(&style);
  ImVec4* c = style.Colors;

  c[ImGuiCol_WindowBg] = to_imgui_vec4(PANEL_BG);
  c[ImGuiCol_PopupBg] = to_imgui_vec4(CARD_BG);
  c[ImGuiCol_Text] = to_imgui_vec4(TEXT);
  c[ImGuiCol_TextSelectedBg] = to_imgui_vec4(ACCENT_SELECTION);
  c[ImGuiCol_TableRowBgAlt] = to_imgui_vec4(WIDGET_BG);
  c[ImGuiCol_Border] = to_imgui_vec4(BORDER);
  c[ImGuiCol_Separator] = to_imgui_vec4(BORDER);
  c[ImGuiCol_SeparatorHovered] = to_imgui_vec4(BORDER);
  c[ImGuiCol_SeparatorActive] = to_imgui_vec4(BORDER);

  // Boxes (check boxes, and text fields unless they say otherwise).
  c[ImGuiCol_FrameBg] = to_imgui_vec4(widget_visuals(WidgetState::Inactive).box_fill);
  c[ImGuiCol_FrameBgHovered] = to_imgui_vec4(widget_visuals(WidgetState::Hovered).box_fill);
  c[ImGuiCol_FrameBgActive] = to_imgui_vec4(widget_visuals(WidgetState::Active).box_fill);
  c[ImGuiCol_CheckMark] = to_imgui_vec4(widget_visuals(WidgetState::Inactive).fg.colour);
  // Buttons.
  c[ImGuiCol_Button] = to_imgui_vec4(widget_visuals(WidgetState::Inactive).button_fill);
  c[ImGuiCol_ButtonHovered] = to_imgui_vec4(widget_visuals(WidgetState::Hovered).button_fill);
  c[ImGuiCol_ButtonActive] = to_imgui_vec4(widget_visuals(WidgetState::Active).button_fill);
  // Keyboard focus shows in the accent, as the active border does.
  c[ImGuiCol_NavHighlight] = to_imgui_vec4(ACCENT);

  // Scroll bars sit inside wells: no track, a handle in the widget colours.
  c[ImGuiCol_ScrollbarBg] = to_imgui_vec4(TRANSPARENT);
  c[ImGuiCol_ScrollbarGrab] = to_imgui_vec4(WIDGET_HOVER_BG);
  c[ImGuiCol_ScrollbarGrabHovered] = to_imgui_vec4(DOT_WINDOW);
  c[ImGuiCol_ScrollbarGrabActive] = to_imgui_vec4(ACCENT_HOVER_BORDER);

  const WidgetVisuals& rest = widget_visuals(WidgetState::Inactive);
  style.FrameRounding = rest.rounding * scale;
  style.GrabRounding = rest.rounding * scale;
  style.PopupRounding = rest.rounding * scale;
  style.FrameBorderSize = rest.border.width * scale;
  style.ScrollbarRounding = rest.rounding * scale;
}

}  // namespace vemlo::ui
