import "./app.css";
import { mount } from "svelte";
import App from "./App.svelte";
import { reportFirstPaint } from "./lib/bridge";
import { initLanguage } from "./lib/language.svelte";

const target = document.getElementById("app");
if (!target) throw new Error("the document has no #app element");

// Before the page is built, so its first render is already in the chosen language.
initLanguage(localStorage, navigator.language, document.documentElement);

const app = mount(App, { target });
reportFirstPaint();

export default app;
