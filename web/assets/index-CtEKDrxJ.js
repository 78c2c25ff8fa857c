// Stand-in for the application script until the web user interface is built.
const root = document.getElementById("root");
const heading = document.createElement("h1");
heading.textContent = "Varnhold";
root.replaceChildren(heading);
document.body.dataset.loaded = "true";
