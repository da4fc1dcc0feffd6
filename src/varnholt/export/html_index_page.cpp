/*
 * Holds the style sheet and the script of the notes index as constant text and hands out views of
 * them. The script parses the JSON in the element "data", flattens its groups into one list of
 * notebooks, and then redraws the left list and the right pane from that list on each input. A
 * filter change rebuilds the notebook buttons first and selects afterwards, because selecting
 * marks the buttons that exist at that moment. The text is tied to the ids and the JSON members
 * that html_index.cpp writes: a renamed input, for instance, would stop the script at start-up.
 */
#include "varnholt/export/html_index_page.h"

namespace varnholt {
namespace {

// --border and --muted are used here but not set here, so another style on the same page has to
// set them. Class names such as "nb-btn", "selected" and "chip" are assigned by the script and
// must be renamed in both places. `minmax(0, 1fr)` and `min-width: 0` let columns shrink below
// their content, so a long title wraps or is cut instead of widening the page. `align-items:
// start` keeps the left panel at its own height, which lets it stick while notes scroll; its 28px
// allowance is the 14px offset at top and bottom. The raw string ends at the first `)` followed by
// a double quote, so the rules must not contain that pair.
constexpr std::string_view INDEX_CSS = R"(    :root {
      --accent: #0ea5e9;
      --accent-2: #6366f1;
      --panel: rgba(255, 255, 255, 0.72);
      --shadow: 0 10px 30px rgba(15, 23, 42, 0.08);
    }
    body {
      min-height: 100vh;
      background:
        radial-gradient(1200px 600px at 10% -10%, rgba(14, 165, 233, 0.14), transparent 60%),
        radial-gradient(900px 500px at 110% 10%, rgba(99, 102, 241, 0.12), transparent 60%),
        linear-gradient(180deg, #f8fafc 0%, #eef2f7 100%);
    }
    .app { max-width: 1400px; margin: 0 auto; padding: 14px; }
    .panel {
      background: var(--panel);
      border: 1px solid var(--border);
      border-radius: 16px;
      box-shadow: var(--shadow);
      backdrop-filter: blur(10px);
      -webkit-backdrop-filter: blur(10px);
    }
    .topbar {
      display: flex;
      align-items: center;
      gap: 12px;
      flex-wrap: wrap;
      padding: 12px 16px;
      margin-bottom: 14px;
      border-radius: 16px;
      background: var(--panel);
      border: 1px solid var(--border);
      box-shadow: var(--shadow);
      backdrop-filter: blur(10px);
      -webkit-backdrop-filter: blur(10px);
    }
    .brand { margin-right: auto; }
    .brand-title { font-size: 18px; font-weight: 700; }
    .brand-subtitle { font-size: 12px; color: var(--muted); }
    .search-area { display: flex; gap: 8px; flex: 1 1 auto; max-width: 520px; }
    .search-area input {
      flex: 1 1 0;
      min-width: 0;
      padding: 8px 12px;
      border: 1px solid var(--border);
      border-radius: 10px;
      font: inherit;
      font-size: 14px;
      background: #ffffff;
    }
    .search-area input:focus { outline: 2px solid var(--accent); outline-offset: 0; }
    .pill {
      font-size: 12px;
      padding: 4px 10px;
      border-radius: 999px;
      background: rgba(14, 165, 233, 0.12);
      color: #0369a1;
      white-space: nowrap;
    }
    .btn {
      font: inherit;
      font-size: 13px;
      padding: 7px 14px;
      border-radius: 10px;
      border: 1px solid var(--border);
      background: #ffffff;
      cursor: pointer;
    }
    .btn:hover { border-color: var(--accent); }
    .btn.muted { color: var(--muted); }
    .layout { display: grid; grid-template-columns: 320px minmax(0, 1fr); gap: 14px; align-items: start; }
    .left { position: sticky; top: 14px; max-height: calc(100vh - 28px); overflow: auto; padding: 10px; }
    .right { padding: 16px 18px; min-height: 300px; }
    .group-title {
      font-size: 11px;
      font-weight: 700;
      letter-spacing: 0.06em;
      text-transform: uppercase;
      color: var(--muted);
      margin: 14px 6px 6px;
    }
    .nb-btn {
      display: flex;
      align-items: center;
      justify-content: space-between;
      gap: 8px;
      width: 100%;
      margin: 4px 0;
      padding: 8px 10px;
      border: 1px solid var(--border);
      border-radius: 12px;
      background: #ffffff;
      font: inherit;
      font-size: 14px;
      text-align: left;
      cursor: pointer;
    }
    .nb-btn:hover { border-color: var(--accent); }
    .nb-btn.selected { border-color: var(--accent); box-shadow: 0 0 0 2px rgba(14, 165, 233, 0.35); }
    .nb-btn.all { background: linear-gradient(90deg, rgba(14, 165, 233, 0.12), rgba(99, 102, 241, 0.12)); font-weight: 600; }
    .nb-name { overflow: hidden; text-overflow: ellipsis; white-space: nowrap; }
    .nb-count {
      flex: none;
      font-size: 12px;
      padding: 1px 8px;
      border-radius: 999px;
      background: rgba(99, 102, 241, 0.12);
      color: #4338ca;
    }
    .right-head { display: flex; align-items: flex-end; justify-content: space-between; gap: 12px; flex-wrap: wrap; }
    .right-head h2 { margin: 0; }
    .muted { color: var(--muted); font-size: 13px; }
    .controls { display: flex; gap: 10px; font-size: 13px; color: var(--muted); }
    .controls select { font: inherit; padding: 4px 8px; border-radius: 8px; border: 1px solid var(--border); }
    .notes { margin-top: 14px; }
    .note-row {
      display: flex;
      align-items: flex-start;
      justify-content: space-between;
      gap: 12px;
      margin: 8px 0;
      padding: 10px 12px;
      border: 1px solid var(--border);
      border-radius: 12px;
      background: #ffffff;
    }
    .note-main { min-width: 0; }
    .note-link { font-weight: 700; word-break: break-word; }
    .note-sub { display: flex; flex-wrap: wrap; gap: 6px; margin-top: 4px; font-size: 12px; color: var(--muted); }
    .note-nb { color: var(--accent-2); }
    .chip { padding: 0 8px; border-radius: 999px; background: #f1f5f9; color: #334155; }
    .note-path {
      max-width: 44%;
      font-size: 12px;
      color: var(--muted);
      overflow: hidden;
      text-overflow: ellipsis;
      white-space: nowrap;
    }
    .empty { text-align: center; color: var(--muted); padding: 40px 0; }
    .load-row { display: flex; justify-content: center; gap: 10px; margin: 14px 0 4px; }
    @media (max-width: 800px) {
      .layout { grid-template-columns: minmax(0, 1fr); }
      .left { position: static; max-height: none; }
    })";

// Reads the data once; every redraw works from the flattened notebook list.
constexpr std::string_view INDEX_SCRIPT = R"JS((function () {
  "use strict";
  var PAGE_SIZE = 20;
  var MAX_TAG_CHIPS = 6;
  var ALL_KEY = "\u0000all";
  var data = JSON.parse(document.getElementById("data").textContent || "{}");
  var el = {
    search: document.getElementById("search"),
    tagFilter: document.getElementById("tagFilter"),
    count: document.getElementById("count"),
    clear: document.getElementById("clearSearch"),
    notebooks: document.getElementById("notebooks"),
    nbTitle: document.getElementById("nbTitle"),
    nbMeta: document.getElementById("nbMeta"),
    sortBy: document.getElementById("sortBy"),
    sortOrder: document.getElementById("sortOrder"),
    notes: document.getElementById("notes")
  };

  var notebooks = [];
  (data.groups || []).forEach(function (group) {
    (group.notebooks || []).forEach(function (nb) {
      notebooks.push({
        group: String(group.name),
        name: String(nb.notebook),
        stack: nb.stack,
        notes: nb.notes || [],
        key: (nb.stack || "") + "::" + nb.notebook
      });
    });
  });
  var totalNotes = notebooks.reduce(function (sum, nb) { return sum + nb.notes.length; }, 0);
  var selectedKey = ALL_KEY;
  var shownCount = PAGE_SIZE;

  function lower(text) { return String(text == null ? "" : text).toLowerCase(); }
  function byName(a, b) { return lower(a).localeCompare(lower(b)); }

  function filters() {
    return {
      query: lower(el.search.value.trim()),
      tags: el.tagFilter.value.split(",").map(function (part) { return lower(part.trim()); })
        .filter(function (part) { return part.length > 0; })
    };
  }
  function isFiltering(f) { return f.query.length > 0 || f.tags.length > 0; }

  function notePasses(note, f) {
    var tags = (note.tags || []).map(lower);
    if (f.query) {
      var fields = [note.title, note.href, note.created, (note.tags || []).join(" ")];
      if (!fields.some(function (field) { return lower(field).indexOf(f.query) !== -1; })) return false;
    }
    return f.tags.every(function (term) {
      return tags.some(function (tag) { return tag.indexOf(term) !== -1; });
    });
  }

  function notebookListed(nb, f) {
    if (!f.query || lower(nb.name).indexOf(f.query) !== -1) return true;
    return nb.notes.some(function (note) { return notePasses(note, f); });
  }

  function compareNotes(a, b) {
    var byTime = (Number(a.created_ts) || 0) - (Number(b.created_ts) || 0);
    var byTitle = lower(a.title).localeCompare(lower(b.title));
    var result = el.sortBy.value === "title" ? (byTitle || byTime) : (byTime || byTitle);
    return el.sortOrder.value === "asc" ? result : -result;
  }

  function make(tag, className, text) {
    var node = document.createElement(tag);
    if (className) node.className = className;
    if (text != null) node.textContent = String(text);
    return node;
  }

  // Page paths are relative file paths: each component is percent-encoded so that
  // "#", "?" or "%" in a note title never change where the link leads.
  function pageUrl(href) {
    return String(href).split("/").map(encodeURIComponent).join("/");
  }

  function notebookButton(key, label, count, extraClass) {
    var button = make("button", "nb-btn" + (extraClass ? " " + extraClass : ""));
    button.type = "button";
    button.setAttribute("data-key", key);
    button.title = label;
    button.appendChild(make("span", "nb-name", label));
    button.appendChild(make("span", "nb-count", count));
    button.addEventListener("click", function () { select(key, true); });
    return button;
  }

  function renderNotebookList() {
    var f = filters();
    var listed = notebooks.filter(function (nb) { return notebookListed(nb, f); });
    el.notebooks.textContent = "";
    el.notebooks.appendChild(notebookButton(ALL_KEY, "\uD83D\uDCDA All Notes", totalNotes, "all"));
    var groups = {};
    listed.forEach(function (nb) { (groups[nb.group] = groups[nb.group] || []).push(nb); });
    Object.keys(groups).sort(byName).forEach(function (name) {
      el.notebooks.appendChild(make("div", "group-title", name));
      groups[name].sort(function (a, b) { return byName(a.name, b.name); }).forEach(function (nb) {
        el.notebooks.appendChild(notebookButton(nb.key, nb.name, nb.notes.length));
      });
    });
    el.count.textContent = listed.length + " / " + notebooks.length;
    return listed;
  }

  function noteRow(note, notebookLabel) {
    var row = make("div", "note-row");
    var main = make("div", "note-main");
    var link = make("a", "note-link", note.title ? note.title : note.href);
    link.setAttribute("href", pageUrl(note.href));
    link.setAttribute("target", "_blank");
    link.setAttribute("rel", "noopener noreferrer");
    main.appendChild(link);
    var sub = make("div", "note-sub");
    if (note.created) sub.appendChild(make("span", "note-date", note.created));
    if (notebookLabel != null) sub.appendChild(make("span", "note-nb", notebookLabel));
    var tags = note.tags || [];
    tags.slice(0, MAX_TAG_CHIPS).forEach(function (tag) { sub.appendChild(make("span", "chip", "#" + tag)); });
    if (tags.length > MAX_TAG_CHIPS) sub.appendChild(make("span", "chip", "+" + (tags.length - MAX_TAG_CHIPS)));
    main.appendChild(sub);
    row.appendChild(main);
    var path = make("div", "note-path", note.href);
    path.title = String(note.href);
    row.appendChild(path);
    return row;
  }

  function showEmpty(text) { el.notes.appendChild(make("div", "empty", text)); }

  function renderNotebook(nb, f) {
    var notes = nb.notes.filter(function (note) { return notePasses(note, f); }).sort(compareNotes);
    el.nbTitle.textContent = nb.name;
    el.nbMeta.textContent = notes.length + " notes";
    if (notes.length === 0) {
      return showEmpty(isFiltering(f) ? "No notes match your search." : "No notes found in this notebook.");
    }
    notes.forEach(function (note) { el.notes.appendChild(noteRow(note)); });
  }

  function loadButton(text, muted, onClick) {
    var button = make("button", "btn" + (muted ? " muted" : ""), text);
    button.type = "button";
    button.addEventListener("click", onClick);
    return button;
  }

  function renderAllNotes(f) {
    var rows = [];
    notebooks.forEach(function (nb) {
      nb.notes.forEach(function (note) { if (notePasses(note, f)) rows.push({ note: note, notebook: nb.name }); });
    });
    rows.sort(function (a, b) { return compareNotes(a.note, b.note); });
    el.nbTitle.textContent = "All Notes";
    el.nbMeta.textContent = rows.length + " notes";
    if (rows.length === 0) return showEmpty(isFiltering(f) ? "No notes match your search." : "No notes found.");
    rows.slice(0, shownCount).forEach(function (row) { el.notes.appendChild(noteRow(row.note, row.notebook)); });
    var remaining = rows.length - Math.min(shownCount, rows.length);
    if (remaining <= 0) return;
    var buttons = make("div", "load-row");
    buttons.appendChild(loadButton("Load " + PAGE_SIZE + " more (" + remaining + " remaining)", false, function () {
      shownCount += PAGE_SIZE;
      renderNotes();
    }));
    buttons.appendChild(loadButton("Load all (" + remaining + " remaining)", true, function () {
      shownCount = rows.length;
      renderNotes();
    }));
    el.notes.appendChild(buttons);
  }

  function renderNotes() {
    var f = filters();
    el.notes.textContent = "";
    if (selectedKey === ALL_KEY) return renderAllNotes(f);
    var nb = notebooks.filter(function (candidate) { return candidate.key === selectedKey; })[0];
    if (nb) renderNotebook(nb, f);
  }

  function select(key, resetPaging) {
    selectedKey = key;
    if (resetPaging) shownCount = PAGE_SIZE;
    Array.prototype.forEach.call(el.notebooks.querySelectorAll(".nb-btn"), function (button) {
      button.classList.toggle("selected", button.getAttribute("data-key") === key);
    });
    renderNotes();
  }

  function refilter() {
    var listed = renderNotebookList();
    var stillListed = selectedKey === ALL_KEY ||
      listed.some(function (nb) { return nb.key === selectedKey; });
    select(stillListed ? selectedKey : ALL_KEY, true);
  }

  el.search.addEventListener("input", refilter);
  el.tagFilter.addEventListener("input", refilter);
  el.sortBy.addEventListener("change", renderNotes);
  el.sortOrder.addEventListener("change", renderNotes);
  el.clear.addEventListener("click", function () {
    el.search.value = "";
    el.tagFilter.value = "";
    renderNotebookList();
    select(ALL_KEY, true);
    el.search.focus();
  });

  renderNotebookList();
  select(ALL_KEY, true);
})();)JS";

}  // namespace

// The view refers to static storage and stays valid for the whole run. The text is indented for a
// place inside a style element and has no line break at its end, so the caller has to add one
// before whatever follows. It must stay free of "</style", which would close that element early.
std::string_view index_css() { return INDEX_CSS; }

// The raw string needs its JS delimiter because the script itself contains `)` followed by a
// double quote. The key for all notes holds no "::", which every notebook key does, so the two
// cannot clash. Each tag term must occur in some tag: "work, ur" passes a note tagged Homework and
// Urgent. Tag terms alone hide notes but no notebooks. With 45 matches, all notes shows 20, then
// 40, then 45; a new filter or selection returns to 20, a new sort order does not. Note text is
// set through textContent, so markup in it is shown, not parsed.
std::string_view index_script() { return INDEX_SCRIPT; }

}  // namespace varnholt
