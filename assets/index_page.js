(function () {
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

  // Icons are inline SVG from the page's templates: a glyph from a font may be missing
  // and show as an empty box.
  function icon(id) {
    var template = document.getElementById(id);
    return template ? template.content.firstElementChild.cloneNode(true) : document.createTextNode("");
  }

  function notebookButton(key, label, count, extraClass, iconId) {
    var button = make("button", "nb-btn" + (extraClass ? " " + extraClass : ""));
    button.type = "button";
    button.setAttribute("data-key", key);
    button.title = label;
    var name = make("span", "nb-name");
    if (iconId) name.appendChild(icon(iconId));
    name.appendChild(document.createTextNode(label));
    button.appendChild(name);
    button.appendChild(make("span", "nb-count", count));
    button.addEventListener("click", function () { select(key, true); });
    return button;
  }

  // The notes of a notebook that the boxes let through: all of them when both are empty.
  function passingCount(nb, f) {
    if (!isFiltering(f)) return nb.notes.length;
    return nb.notes.filter(function (note) { return notePasses(note, f); }).length;
  }

  function renderNotebookList() {
    var f = filters();
    var listed = notebooks.filter(function (nb) { return notebookListed(nb, f); });
    var total = notebooks.reduce(function (sum, nb) { return sum + passingCount(nb, f); }, 0);
    el.notebooks.textContent = "";
    el.notebooks.appendChild(notebookButton(ALL_KEY, "All Notes", total, "all", "allNotesIcon"));
    var groups = {};
    listed.forEach(function (nb) { (groups[nb.group] = groups[nb.group] || []).push(nb); });
    Object.keys(groups).sort(byName).forEach(function (name) {
      el.notebooks.appendChild(make("div", "group-title", name));
      groups[name].sort(function (a, b) { return byName(a.name, b.name); }).forEach(function (nb) {
        el.notebooks.appendChild(notebookButton(nb.key, nb.name, passingCount(nb, f)));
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
})();
