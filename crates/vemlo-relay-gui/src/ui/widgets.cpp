/*
 * Measures, lays out and paints the control panel's pieces inside the current ImGui window. Each
 * widget follows one path: take the position from the layout cursor, compute a size, report it to
 * ImGui, let ImGui's behaviour code decide hover and press, then paint from the visuals for the
 * resulting state. Row and the two scope classes steer that same cursor, so their constructors and
 * destructors must nest around the items they hold. Style values are in logical points and are
 * scaled on use, while positions and measured text are already in ImGui units.
 */
#include "ui/widgets.h"

#include <algorithm>
#include <cfloat>
#include <cmath>

#include <imgui_internal.h>

namespace vemlo::ui {
namespace {

// ImGui edits a character buffer in place; when the text outgrows it, this
// grows the std::string that is the buffer and hands ImGui the new storage.
int grow_string(ImGuiInputTextCallbackData* data) {
  if (data->EventFlag == ImGuiInputTextFlags_CallbackResize) {
    // The string behind the field arrives through UserData. Resizing it may move its storage, so
    // Buf has to be pointed at the new address before ImGui writes on; a stale pointer would refer
    // to freed memory.
    auto* text = static_cast<std::string*>(data->UserData);
    text->resize(static_cast<std::size_t>(data->BufTextLen));
    data->Buf = text->data();
  }
  return 0;
}

// A text field editing `text` directly.
bool input_string(const char* label, std::string& text) {
  // The buffer size ImGui expects includes the terminating NUL, which a std::string stores in
  // addition to its capacity, hence the + 1. Passing the string itself as user data is what lets
  // the callback resize it.
  return ImGui::InputText(label, text.data(), text.capacity() + 1, ImGuiInputTextFlags_CallbackResize, grow_string,
                          &text);
}

ImVec2 add(ImVec2 a, ImVec2 b) { return ImVec2(a.x + b.x, a.y + b.y); }

ImRect expanded(const ImRect& r, float by) {
  return ImRect(r.Min.x - by, r.Min.y - by, r.Max.x + by, r.Max.y + by);
}

// Reads the flags now in force, not those of a finished item, so it has to be called before the
// enclosing ImGui::EndDisabled.
bool disabled_now() { return (GImGui->CurrentItemFlags & ImGuiItemFlags_Disabled) != 0; }

// NavId can stay on an item after a mouse click, so the id alone is not enough: the highlight flag
// tells keyboard use from mouse use.
bool keyboard_focused(ImGuiID id) {
  const ImGuiContext& g = *GImGui;
  return g.NavId == id && !g.NavDisableHighlight;
}

// The visuals state of an interactive item, as the theme defines it: a
// disabled item looks non-interactive; pressed or keyboard-focused is active.
WidgetState interaction_state(ImGuiID id, bool hovered, bool held) {
  // The order sets the priority. Disabled wins over everything, and a held item is also hovered as
  // a rule, so testing hover first would hide the active look.
  if (disabled_now()) return WidgetState::NonInteractive;
  if (held || keyboard_focused(id)) return WidgetState::Active;
  if (hovered) return WidgetState::Hovered;
  return WidgetState::Inactive;
}

// The rectangle is in ImGui units already, while rounding and stroke width are in points and are
// scaled here. A stroke with zero width or zero alpha leaves just the fill.
void paint_rect(ImDrawList* dl, const ImRect& r, float rounding, Rgba fill, const Stroke& stroke,
                float scale) {
  dl->AddRectFilled(r.Min, r.Max, styled(fill), rounding * scale);
  if (stroke.width > 0.0f && stroke.colour.a != 0) {
    dl->AddRect(r.Min, r.Max, styled(stroke.colour), rounding * scale, 0, stroke.width * scale);
  }
}

// Snaps to whole units so that text and edges are not blurred by starting at a fraction.
ImVec2 floor2(ImVec2 v) { return ImVec2(std::floor(v.x), std::floor(v.y)); }

}  // namespace

// ---- text -----------------------------------------------------------------

float font_px(ImFont* font) { return font->FontSize * ImGui::GetIO().FontGlobalScale; }

// A wrap width of 0 turns wrapping off, and FLT_MAX means no cut-off on the right. The width is
// rounded up, for instance 41.2 to 42, so a box built from it always has room for the last glyph.
ImVec2 measure(ImFont* font, std::string_view text, float wrap_width) {
  const char* begin = text.data();
  const char* end = begin + text.size();
  ImVec2 size = font->CalcTextSizeA(font_px(font), FLT_MAX, wrap_width, begin, end);
  size.x = std::ceil(size.x);
  return size;
}

void label(ImFont* font, Rgba colour, std::string_view text, float wrap_width) {
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  if (window->SkipItems) return;
  const ImVec2 pos = floor2(window->DC.CursorPos);
  const ImVec2 size = measure(font, text, wrap_width);
  const ImRect bb(pos, add(pos, size));
  // The size is reported before the clipping test, so text scrolled or clipped out of view still
  // takes its room and later items do not jump. The id 0 marks an item that cannot be interacted
  // with.
  ImGui::ItemSize(size);
  if (!ImGui::ItemAdd(bb, 0)) return;
  window->DrawList->AddText(font, font_px(font), pos, styled(colour), text.data(),
                            text.data() + text.size(), wrap_width);
}

// ---- layout ---------------------------------------------------------------

void add_space(const Ui& ui, float points) {
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  // Moves the cursor without submitting an item, so ImGui adds no item spacing of its own for this
  // gap.
  window->DC.CursorPos.y += ui.px(points);
}

Row::Row(const Ui& ui, Area area, float height_px, float spacing_points)
    : ui_(ui),
      area_(area),
      top_(std::floor(ImGui::GetCursorScreenPos().y)),
      height_(std::max(height_px, ui.px(INTERACT_HEIGHT))),
      spacing_(ui.px(spacing_points)),
      next_left_(area.left),
      next_right_(area.right) {}

// The items left the cursor wherever the last one ended. Going back to the row's corner and
// submitting an empty item of the full height makes the layout continue below the row, whatever
// the heights of its items or even if it had none.
Row::~Row() {
  ImGui::SetCursorScreenPos(ImVec2(area_.left, top_));
  ImGui::Dummy(ImVec2(0.0f, height_));
}

// The gap is added before an item rather than after it, so the row has no trailing gap. With left
// edge 14, spacing 8 and two items 20 wide, they start at 14 and 42. An item 16 tall in a row 24
// tall starts 4 below the top. The cursor is floored but next_left_ keeps its fraction, so
// rounding does not add up along the row.
void Row::place(ImVec2 size_px) {
  if (any_left_) next_left_ += spacing_;
  const float x = next_left_;
  const float y = top_ + (height_ - size_px.y) * 0.5f;
  ImGui::SetCursorScreenPos(floor2(ImVec2(x, y)));
  next_left_ = x + size_px.x;
  any_left_ = true;
}

// Mirrors place: the first call gets the rightmost position and later calls move left, so
// right-hand items are submitted in reverse of their visual order.
void Row::place_right(ImVec2 size_px) {
  if (any_right_) next_right_ -= spacing_;
  const float x = next_right_ - size_px.x;
  const float y = top_ + (height_ - size_px.y) * 0.5f;
  ImGui::SetCursorScreenPos(floor2(ImVec2(x, y)));
  next_right_ = x;
  any_right_ = true;
}

// Takes the pending spacing now and clears the flag so that place does not add it again. After an
// item, with spacing 8 at scale 1, space(2) gives a gap of 10; at the start of the row it gives 2.
void Row::space(float points) { next_left_ += ui_.px(points) + (any_left_ ? spacing_ : 0.0f); any_left_ = false; }

void Row::space_right(float points) {
  next_right_ -= ui_.px(points) + (any_right_ ? spacing_ : 0.0f);
  any_right_ = false;
}

// Both pending gaps are taken off, so an item of this width on the left still keeps its distance
// from the right-hand items. With edges at 100 and 300, spacing 8 and items on both sides, the
// result is 184. It goes negative when the two sides overlap.
float Row::remaining() const {
  return next_right_ - next_left_ - (any_left_ ? spacing_ : 0.0f) - (any_right_ ? spacing_ : 0.0f);
}

// ---- panels and frames ----------------------------------------------------

PanelScope::PanelScope(const Ui& ui, const char* id, ImVec2 min_px, ImVec2 size_px, Rgba fill,
                       ImVec2 margin_points)
    : min_(floor2(min_px)),
      max_(floor2(add(min_px, size_px))),
      content_{min_.x + ui.px(margin_points.x), max_.x - ui.px(margin_points.x)},
      content_top_(min_.y + ui.px(margin_points.y)),
      content_bottom_(max_.y - ui.px(margin_points.y)) {
  // Both corners are floored from their absolute positions instead of flooring the size. A panel
  // from 0 to 47.5 ends at 47, and a neighbour starting at 47.5 starts at 47 too, so no seam shows
  // between them.
  ImGui::SetCursorScreenPos(min_);
  ImGui::PushStyleColor(ImGuiCol_ChildBg, to_imgui_vec4(fill));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding,
                      ImVec2(ui.px(margin_points.x), ui.px(margin_points.y)));
  // ImGui ignores the window padding of a borderless child unless AlwaysUseWindowPadding is set,
  // and the margin depends on it. NavFlattened lets keyboard navigation cross the child's edge.
  ImGui::BeginChild(id, ImVec2(max_.x - min_.x, max_.y - min_.y), false,
                    ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse |
                        ImGuiWindowFlags_AlwaysUseWindowPadding | ImGuiWindowFlags_NavFlattened);
  // The child took its fill and margin when it began.
  ImGui::PopStyleVar();
  ImGui::PopStyleColor();
}

// ImGui wants EndChild for every BeginChild, whatever BeginChild returned, so the constructor
// drops that result and this runs unconditionally.
PanelScope::~PanelScope() { ImGui::EndChild(); }


FrameScope::FrameScope(const Ui& ui, const FrameStyle& style, Area outer, Margin inner)
    : ui_(ui),
      style_(style),
      outer_min_(floor2(ImVec2(outer.left, ImGui::GetCursorScreenPos().y))),
      outer_right_(std::floor(outer.right)),
      margin_bottom_(ui.px(inner.bottom)),
      content_{outer_min_.x + ui.px(inner.left), outer_right_ - ui.px(inner.right)},
      draw_list_(ImGui::GetWindowDrawList()) {
  // The content goes on layer 1; the background joins on layer 0 once the
  // content's height is known.
  splitter_.Split(draw_list_, 2);
  splitter_.SetCurrentChannel(draw_list_, 1);
  ImGui::SetCursorScreenPos(ImVec2(content_.left, outer_min_.y + ui.px(inner.top)));
  // The group keeps following lines at the content's left edge and gathers the items into one
  // rectangle, from which the destructor reads the height.
  ImGui::BeginGroup();
}

FrameScope::~FrameScope() {
  ImGui::EndGroup();
  const float content_bottom = ImGui::GetItemRectMax().y;
  // With content ending at 210.6 and a bottom margin of 20, the frame ends at 230.
  const ImRect outer(outer_min_, ImVec2(outer_right_, std::floor(content_bottom + margin_bottom_)));

  splitter_.SetCurrentChannel(draw_list_, 0);
  paint_rect(draw_list_, outer, style_.rounding, style_.fill, style_.border, ui_.scale);
  // The merge puts layer 0 before layer 1 in the draw list, which is what places the background
  // behind the content. It must come before an enclosing frame merges its own layers.
  splitter_.Merge(draw_list_);

  // Submits the whole frame, margins included, as one item, so the next item starts below the
  // frame's edge and not below its content.
  ImGui::SetCursorScreenPos(outer_min_);
  ImGui::Dummy(outer.GetSize());
}

// FrameScope cannot be copied, so the returned value is built directly in the caller's variable.
// The caller has to keep it in a named variable: a discarded result would close the frame at once,
// before its content.
FrameScope card_frame(const Ui& ui, Area outer) {
  return FrameScope(ui, CARD_FRAME, outer, CARD_MARGIN);
}

FrameScope well_frame(const Ui& ui, Area outer, Margin inner) {
  return FrameScope(ui, WELL_FRAME, outer, inner);
}

void separator(const Ui& ui, Area area) {
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  if (window->SkipItems) return;
  const ImVec2 pos = floor2(ImVec2(area.left, window->DC.CursorPos.y));
  const ImVec2 size(std::floor(area.width()), ui.px(6.0f));
  const ImRect bb(pos, add(pos, size));
  // ItemSize advances from the cursor, so the cursor first moves to the floored position that the
  // line is drawn from.
  ImGui::SetCursorScreenPos(pos);
  ImGui::ItemSize(size);
  if (!ImGui::ItemAdd(bb, 0)) return;
  const Stroke& line = widget_visuals(WidgetState::NonInteractive).border;
  // At scale 1 a band starting at 100 gets its line at 103.
  const float y = std::floor(pos.y + size.y * 0.5f);
  window->DrawList->AddLine(ImVec2(bb.Min.x, y), ImVec2(bb.Max.x, y), styled(line.colour),
                            line.width * ui.scale);
}

// ---- painted widgets ------------------------------------------------------

void status_dot(const Ui& ui, Rgba colour) {
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  if (window->SkipItems) return;
  const ImVec2 pos = window->DC.CursorPos;
  const ImVec2 size(ui.px(STATUS_DOT_SIZE), ui.px(STATUS_DOT_SIZE));
  const ImRect bb(pos, add(pos, size));
  ImGui::ItemSize(size);
  if (!ImGui::ItemAdd(bb, 0)) return;
  window->DrawList->AddCircleFilled(bb.GetCenter(), ui.px(5.5f), styled(colour), 24);
}

DotResponse window_dot_button(const Ui& ui, const char* id, Rgba colour) {
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  if (window->SkipItems) return {};
  const ImGuiID iid = window->GetID(id);
  const ImVec2 pos = window->DC.CursorPos;
  const ImVec2 size(ui.px(WINDOW_DOT_SIZE), ui.px(WINDOW_DOT_SIZE));
  const ImRect bb(pos, add(pos, size));
  ImGui::ItemSize(size);
  if (!ImGui::ItemAdd(bb, iid)) return {};
  bool hovered = false;
  bool held = false;
  // ButtonBehavior works on the square, so the corners outside the circle take clicks as well. It
  // also fills in hovered, which is why the colour is picked after it.
  const bool clicked = ImGui::ButtonBehavior(bb, iid, &hovered, &held);
  const Rgba shown = hovered ? brighten(colour) : colour;
  window->DrawList->AddCircleFilled(bb.GetCenter(), ui.px(5.5f), styled(shown), 24);
  ImGui::RenderNavHighlight(bb, iid);
  return DotResponse{clicked, hovered};
}

// ---- standard widgets -----------------------------------------------------

ImVec2 button_size(const Ui& ui, std::string_view text, const ButtonStyle& style) {
  ImFont* font = style.font != nullptr ? style.font : ui.font(Face::Proportional, BODY_SIZE);
  const ImVec2 min(ui.px(style.min_size.x), ui.px(style.min_size.y));
  // An exact size skips the text, the padding and the minimum height below.
  if (style.exact_size) return min;
  const ImVec2 text_size = measure(font, text);
  const ImVec2 pad(ui.px(BUTTON_PADDING.x), style.small ? 0.0f : ui.px(BUTTON_PADDING.y));
  ImVec2 size(text_size.x + 2.0f * pad.x, text_size.y + 2.0f * pad.y);
  // Applies to small buttons too: they drop the vertical padding but keep the minimum interactive
  // height.
  size.y = std::max(size.y, ui.px(INTERACT_HEIGHT));
  return ImVec2(std::ceil(std::max(size.x, min.x)), std::ceil(std::max(size.y, min.y)));
}

bool button(const Ui& ui, const char* id, std::string_view text, const ButtonStyle& style) {
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  if (window->SkipItems) return false;
  ImFont* font = style.font != nullptr ? style.font : ui.font(Face::Proportional, BODY_SIZE);
  const ImGuiID iid = window->GetID(id);
  const ImVec2 pos = floor2(window->DC.CursorPos);
  const ImVec2 size = button_size(ui, text, style);
  const ImRect bb(pos, add(pos, size));
  ImGui::ItemSize(size);
  if (!ImGui::ItemAdd(bb, iid)) return false;

  bool hovered = false;
  bool held = false;
  const bool clicked = ImGui::ButtonBehavior(bb, iid, &hovered, &held);
  const WidgetVisuals& v = widget_visuals(interaction_state(iid, hovered, held));
  // The expansion is painted outside bb, while layout and hit testing keep bb, so hovering never
  // shifts neighbours. A fill from the style stays the same in every state; border and expansion
  // still change.
  paint_rect(window->DrawList, expanded(bb, ui.px(v.expansion)), v.rounding,
             style.fill.value_or(v.button_fill), v.border, ui.scale);

  const ImVec2 text_size = measure(font, text);
  // Text of 50 in a button of 80 starts 15 from the left. With an exact size narrower than the
  // text the offset is negative and the text sticks out equally on both sides.
  const ImVec2 text_pos = floor2(ImVec2(bb.Min.x + (size.x - text_size.x) * 0.5f,
                                        bb.Min.y + (size.y - text_size.y) * 0.5f));
  window->DrawList->AddText(font, font_px(font), text_pos, styled(style.text_colour), text.data(),
                            text.data() + text.size());
  return clicked;
}

namespace {
// The check box's square and the space before its text, in points.
constexpr float CHECK_ICON = 14.0f;
constexpr float CHECK_MARK = 8.0f;
constexpr float CHECK_TEXT_GAP = 4.0f;
constexpr float MIN_INTERACT_WIDTH = 40.0f;
}  // namespace

ImVec2 checkbox_size(const Ui& ui, std::string_view text) {
  const ImVec2 text_size = measure(ui.font(Face::Proportional, BODY_SIZE), text);
  // The text's width is measured in ImGui units already, so the scale applies to the icon and gap
  // alone.
  const float w = ui.px(CHECK_ICON + CHECK_TEXT_GAP) + text_size.x;
  const float h = std::max({text_size.y, ui.px(INTERACT_HEIGHT), ui.px(CHECK_ICON)});
  return ImVec2(std::ceil(std::max(w, ui.px(MIN_INTERACT_WIDTH))), std::ceil(h));
}

bool checkbox(const Ui& ui, const char* id, std::string_view text, bool& value) {
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  if (window->SkipItems) return false;
  ImFont* font = ui.font(Face::Proportional, BODY_SIZE);
  const ImGuiID iid = window->GetID(id);
  const ImVec2 pos = floor2(window->DC.CursorPos);
  const ImVec2 size = checkbox_size(ui, text);
  const ImRect bb(pos, add(pos, size));
  ImGui::ItemSize(size);
  if (!ImGui::ItemAdd(bb, iid)) return false;

  bool hovered = false;
  bool held = false;
  const bool clicked = ImGui::ButtonBehavior(bb, iid, &hovered, &held);
  // The value flips before anything is painted, so the tick matches it in the same frame. The hit
  // area is the whole item, text included.
  if (clicked) {
    value = !value;
    ImGui::MarkItemEdited(iid);
  }
  const WidgetVisuals& v = widget_visuals(interaction_state(iid, hovered, held));

  const float icon = ui.px(CHECK_ICON);
  const ImVec2 centre(bb.Min.x + icon * 0.5f, bb.GetCenter().y);
  const ImRect box(centre.x - icon * 0.5f, centre.y - icon * 0.5f, centre.x + icon * 0.5f,
                   centre.y + icon * 0.5f);
  paint_rect(window->DrawList, expanded(box, ui.px(v.expansion)), v.rounding, v.box_fill, v.border,
             ui.scale);
  if (value) {
    // With m = 4 and the centre at (7, 12), the tick runs (3, 12), (7, 16), (11, 8); y grows
    // downwards.
    const float m = ui.px(CHECK_MARK) * 0.5f;
    const ImVec2 points[3] = {ImVec2(centre.x - m, centre.y), ImVec2(centre.x, centre.y + m),
                              ImVec2(centre.x + m, centre.y - m)};
    window->DrawList->AddPolyline(points, 3, styled(v.fg.colour), 0, v.fg.width * ui.scale);
  }

  const ImVec2 text_size = measure(font, text);
  const ImVec2 text_pos =
      floor2(ImVec2(bb.Min.x + ui.px(CHECK_ICON + CHECK_TEXT_GAP), centre.y - text_size.y * 0.5f));
  window->DrawList->AddText(font, font_px(font), text_pos, styled(TEXT), text.data(),
                            text.data() + text.size());
  return clicked;
}

namespace {
// Space between a text field's outline and its text, in points.
constexpr float FIELD_MARGIN_X = 4.0f;
constexpr float FIELD_MARGIN_Y = 2.0f;
}  // namespace

float text_field_height(const Ui& ui, ImFont* font) {
  return std::ceil(std::max(font_px(font) + 2.0f * ui.px(FIELD_MARGIN_Y), ui.px(INTERACT_HEIGHT)));
}

bool text_field(const Ui& ui, const char* id, std::string& text, float width_points, ImFont* font) {
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  if (window->SkipItems) return false;
  ImDrawList* dl = window->DrawList;
  const float height = text_field_height(ui, font);

  // ImGui paints the field's interior and outline in one colour for every
  // state; it paints nothing here, and the outline that follows the state is
  // drawn underneath once the state is known.
  ImDrawListSplitter splitter;
  // A splitter of its own lets the field sit inside a FrameScope, whose splitter has the same draw
  // list split already.
  splitter.Split(dl, 2);
  splitter.SetCurrentChannel(dl, 1);

  ImGui::PushFont(font);
  // ImGui makes a field as tall as its text plus twice this padding: height 24 with a 14-unit font
  // gives 5 on each side. An odd remainder is rounded down.
  ImGui::PushStyleVar(ImGuiStyleVar_FramePadding,
                      ImVec2(ui.px(FIELD_MARGIN_X), std::floor((height - font_px(font)) * 0.5f)));
  ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, 0.0f);
  const ImVec4 clear(0.0f, 0.0f, 0.0f, 0.0f);
  ImGui::PushStyleColor(ImGuiCol_FrameBg, clear);
  ImGui::PushStyleColor(ImGuiCol_FrameBgHovered, clear);
  ImGui::PushStyleColor(ImGuiCol_FrameBgActive, clear);
  ImGui::SetNextItemWidth(ui.px(width_points));
  // ImGui shows nothing of a label after "##" but still derives the item's identity from it.
  const std::string hidden_label = std::string("##") + id;
  const bool changed = input_string(hidden_label.c_str(), text);
  ImGui::PopStyleColor(3);
  ImGui::PopStyleVar(2);
  ImGui::PopFont();

  // The item queries refer to the last submitted item, so they have to come before anything else
  // is submitted.
  const ImRect bb(ImGui::GetItemRectMin(), ImGui::GetItemRectMax());
  const bool disabled = disabled_now();
  const bool focused = !disabled && ImGui::IsItemActive();
  const bool hovered = !disabled && ImGui::IsItemHovered();
  const WidgetState state = disabled  ? WidgetState::NonInteractive
                            : focused ? WidgetState::Active
                            : hovered ? WidgetState::Hovered
                                      : WidgetState::Inactive;
  const WidgetVisuals& v = widget_visuals(state);
  splitter.SetCurrentChannel(dl, 0);
  // The interior is the same in every state. While editing, the selection stroke replaces the
  // state's border.
  paint_rect(dl, expanded(bb, ui.px(v.expansion)), v.rounding, WELL_BG,
             focused ? SELECTION_STROKE : v.border, ui.scale);
  splitter.Merge(dl);
  return changed;
}

}  // namespace vemlo::ui
