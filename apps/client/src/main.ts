// Start of the page: the theme first, then the session (the ticket leaves the address bar at
// once and is exchanged for the app token), and only then the app.

import { mount } from "svelte";
import App from "./App.svelte";
import { startSession } from "./lib/api";
import { page } from "./lib/app.svelte";
import { applyTheme } from "./lib/theme";
import "./styles.css";

applyTheme(page.theme);

const fragment = window.location.hash;
if (fragment !== "" || window.location.href.endsWith("#")) {
  window.history.replaceState(null, "", window.location.pathname + window.location.search);
}

void startSession({ fetch: window.fetch.bind(window), storage: window.sessionStorage }, fragment).then((access) => {
  page.access = access;
  mount(App, { target: document.getElementById("root")! });
});
