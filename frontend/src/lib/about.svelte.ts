// The About box: whether it is open, the version the shell reports, and its two links.

import { appVersion as askVersion } from "./bridge";
import { call } from "./commands";
import { ErrorPrefix, showError } from "./page.svelte";

class About {
  aboutOpen = $state(false);
  /** Asked for at the first opening; kept once known, asked again after a failure. */
  appVersion = $state("");

  async openAbout(): Promise<void> {
    this.aboutOpen = true;
    if (this.appVersion !== "") return;
    try {
      this.appVersion = await askVersion();
    } catch {
      // No version line; the next opening asks again.
    }
  }

  closeAbout(): boolean {
    if (!this.aboutOpen) return false;
    this.aboutOpen = false;
    return true;
  }

  /** Opens one of the two pages in the browser; the box stays open. */
  openExternalPage(url: string): void {
    call("open_external", { url }).catch((e) => showError(ErrorPrefix.open, e));
  }
}

export const about = new About();
