// The page itself: an HTML document, its style and its script, each served by the station at a
// path of its own (nothing is fetched from elsewhere, and the page's policy allows no inline
// script or style).
#pragma once

namespace page {

const char* page_html();    // at /
const char* page_style();   // at /page.css
const char* page_script();  // at /page.js

}  // namespace page
