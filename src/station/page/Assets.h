// The page itself: one HTML document with its style and script, served by the station (nothing
// is fetched from elsewhere).
#pragma once

namespace page {

const char* page_html();

}  // namespace page
