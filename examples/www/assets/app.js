// The sample application: shows which server answered, the route the
// browser is on, and what a call under /api/ gives back.
"use strict";

function $(id) { return document.getElementById(id); }

function cookie(name) {
  for (const part of document.cookie.split(";")) {
    const [k, ...v] = part.trim().split("=");
    if (k === name) return decodeURIComponent(v.join("="));
  }
  return "";
}

async function showServer() {
  try {
    const res = await fetch(location.pathname, { method: "HEAD", cache: "no-store" });
    $("server").textContent = res.headers.get("Server") || "(no Server header)";
  } catch (e) {
    $("server").textContent = "request failed: " + e;
  }
  try {
    const res = await fetch("/assets/app.js", { method: "HEAD" });
    $("encoding").textContent = res.headers.get("Content-Encoding") || "identity";
  } catch (e) {
    $("encoding").textContent = "request failed: " + e;
  }
  const ms = cookie("zk-api-timeout");
  $("timeout").textContent = ms ? ms + " ms" : "(no cookie)";
}

function showRoute() {
  $("route").textContent = location.pathname + location.search;
  for (const a of document.querySelectorAll("a[data-route]")) {
    a.classList.toggle("active", a.getAttribute("href") === location.pathname);
  }
}

async function callAPI(path) {
  $("api-status").textContent = "waiting…";
  $("api-status").className = "";
  $("api-body").textContent = "";
  const timeout = Number(cookie("zk-api-timeout")) || 70000;
  const ctrl = new AbortController();
  const timer = setTimeout(() => ctrl.abort(), timeout);
  try {
    const res = await fetch(path, {
      headers: { "X-Requested-With": "XMLHttpRequest", Accept: "application/json" },
      signal: ctrl.signal,
    });
    const text = await res.text();
    $("api-status").textContent = res.status + " " + res.statusText;
    $("api-status").className = res.ok ? "ok" : "fail";
    try {
      $("api-body").textContent = JSON.stringify(JSON.parse(text), null, 2);
    } catch {
      $("api-body").textContent = text;
    }
  } catch (e) {
    $("api-status").textContent = "failed: " + e;
    $("api-status").className = "fail";
  } finally {
    clearTimeout(timer);
  }
}

document.addEventListener("DOMContentLoaded", () => {
  showRoute();
  showServer();
  // Client-side navigation: the server answers every such path with this
  // page anyway, so a reload lands here too.
  document.addEventListener("click", (ev) => {
    const a = ev.target.closest("a[data-route]");
    if (!a) return;
    ev.preventDefault();
    history.pushState(null, "", a.getAttribute("href"));
    showRoute();
  });
  window.addEventListener("popstate", showRoute);
  $("api-form").addEventListener("submit", (ev) => {
    ev.preventDefault();
    const path = $("api-path").value.trim();
    if (!path.startsWith("/api/")) {
      $("api-status").textContent = "the path must start with /api/";
      $("api-status").className = "fail";
      return;
    }
    callAPI(path);
  });
  callAPI($("api-path").value);
});
