// The About box's two pages. The back end opens only these two addresses
// (desktop/app/about_links.hpp holds the same texts; a test keeps them equal).

export const WEBSITE_URL = "https://lumivane.app/";
export const INSPIRED_URL = "https://darksky.org/";
/** The caption of the second link: the site's own name, the same in every language. */
export const INSPIRED_CAPTION = "DarkSky International";
