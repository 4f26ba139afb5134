// Placeholder until the admin application is built into this folder.
const app = document.getElementById("app");
if (app) {
  const box = document.createElement("div");
  box.className = "tw-placeholder";
  box.textContent = "tarnwick-admin";
  app.appendChild(box);
}
