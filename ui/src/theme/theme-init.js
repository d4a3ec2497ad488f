(function () {
  var theme = null;
  try {
    theme = window.localStorage.getItem("brisel.theme");
  } catch (e) {}
  var dark =
    theme === "dark" ||
    (theme !== "light" &&
      !!window.matchMedia &&
      window.matchMedia("(prefers-color-scheme: dark)").matches);
  document.documentElement.classList.toggle("dark", dark);
})();
