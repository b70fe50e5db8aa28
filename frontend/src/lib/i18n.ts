// The translator. The full dictionary in four languages comes with the language select; until
// then the page speaks English and holds only the texts its shell shows.

const en: Record<string, string> = {
  stepFrames: "Frames",
  stepStack: "Stack",
  projectSave: "Save project",
  projectOpen: "Open project",
  langLabel: "Language:",
  about: "About",
  errorPrefix: "Error",
  etaLeft: "left: {t}",
  durHM: "{h} h {m} min",
  durM: "{m} min",
  durS: "{s} s",
};

/** The key's text with `{name}` placeholders filled in; the key itself when it has no text. */
export function translate(key: string, params?: Record<string, string | number>): string {
  let text = Object.hasOwn(en, key) ? en[key] : key;
  if (params) {
    for (const [name, value] of Object.entries(params)) {
      text = text.split(`{${name}}`).join(String(value));
    }
  }
  return text;
}
