// What a person sees, checked on a screenshot against the layout map: a
// colour at a place, and a text drawn in its colour at its place.
//
// Every check answers with an empty string when the screen shows what is
// expected, else with a description of the difference for the failure
// message. Pure functions; any thread.
#pragma once

#include <initializer_list>
#include <string>

#include "layout_map.h"
#include "screen_image.h"

namespace vemlo::gui::e2e {

Rgb rgb(ui::Rgba colour);

// The window's origin on the screen: window coordinates plus this are
// screenshot coordinates.
struct Origin {
  int x = 0;
  int y = 0;
};

// Every pixel whose centre lies within `radius` of (x, y) (window
// coordinates) has `expected`, each channel within `tolerance`.
std::string check_colour(const ScreenImage& image, Origin origin, float x, float y, float radius,
                         Rgb expected, int tolerance = 2);

// The problems of several checks joined, one per line; empty when all
// passed.
std::string all_of(std::initializer_list<std::string> problems);

// `ink` is drawn on `background`: each glyph's rectangle holds pixels of the
// text's colour blended onto the background (at least a third of the way to the
// text colour at its strongest pixel), and around the glyphs, within the text's
// bounds and two pixels beyond, there is nothing but background. Another text
// at the same place, the same text elsewhere, or the right text in another
// colour all fail.
std::string check_ink(const ScreenImage& image, Origin origin, const Ink& ink, Rgb background);

}  // namespace vemlo::gui::e2e
