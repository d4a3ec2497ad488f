(function () {
  var root = document.documentElement;
  var light = false;
  try {
    var stored = window.localStorage.getItem("brisel.theme");
    light = stored === "light" || (stored !== "dark" && window.matchMedia("(prefers-color-scheme: light)").matches);
  } catch (e) {
    light = false;
  }
  // Exactly one of the two classes: the style sheets key every colour on them.
  root.classList.remove("light", "dark");
  root.classList.add(light ? "light" : "dark");
  // The dictation status window is see-through from its first paint on.
  if (window.location.pathname === "/dictation-hud") root.classList.add("bg-transparent");
})();
