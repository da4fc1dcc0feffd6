// Opens a generated index page in headless Debian chromium and checks what a person
// sees and can do: All Notes paging, search, tag filter, sorting, notebook selection,
// "Clear", safe links, that a note title holding script markup stays text, that the
// page fits a phone-wide window and that its policy runs only its own script and lets
// no style sheet or font in from elsewhere.
// Usage: node html_index.test.mjs <index.html> <screenshot.png>
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { pathToFileURL } from "node:url";
import { check, finish, openBrowser } from "./browser_harness.mjs";

const [indexPath, screenshotPath] = process.argv.slice(2);
if (!indexPath || !screenshotPath) {
  console.error("usage: node html_index.test.mjs <index.html> <screenshot.png>");
  process.exit(2);
}

const EVIL_TITLE = "</script><script>alert(1)</script>";
const { context, page, seen, close } = await openBrowser();
const { dialogs, pageErrors, foreignRequests, blockedByPolicy } = seen;

const rows = () => page.locator("#notes .note-row");
const rowTitles = () => page.locator("#notes .note-row .note-link").allTextContents();
const text = (selector) => page.locator(selector).textContent();
async function setBoxes(search, tags) {
  await page.fill("#search", search);
  await page.fill("#tagFilter", tags);
}
async function sortBy(by, order) {
  await page.selectOption("#sortBy", by);
  await page.selectOption("#sortOrder", order);
}
const byTitle = (a, b) => a.toLowerCase().localeCompare(b.toLowerCase());

try {
  await page.goto(pathToFileURL(path.resolve(indexPath)).href);

  await check("All Notes opens first with 20 rows and both load buttons", async () => {
    assert.equal(await text("#nbTitle"), "All Notes");
    assert.equal(await text("#nbMeta"), "45 notes");
    assert.equal(await rows().count(), 20);
    assert.deepEqual(await page.locator("#notes .load-row button").allTextContents(),
      ["Load 20 more (25 remaining)", "Load all (25 remaining)"]);
    assert.equal(await text("#count"), "3 / 3");
    assert.match(await page.locator(".nb-btn.selected").textContent(), /All Notes\s*45/);
    assert.deepEqual(await page.locator(".group-title").allTextContents(), ["Personal", "Work"]);
  });

  await check("the load buttons add 20 rows, then all the rest", async () => {
    await page.click("text=Load 20 more (25 remaining)");
    assert.equal(await rows().count(), 40);
    assert.deepEqual(await page.locator("#notes .load-row button").allTextContents(),
      ["Load 20 more (5 remaining)", "Load all (5 remaining)"]);
    await page.click("text=Load all (5 remaining)");
    assert.equal(await rows().count(), 45);
    assert.equal(await page.locator("#notes .load-row").count(), 0);
  });

  await check("search filters notebooks and notes", async () => {
    await setBoxes("meeting", "");
    assert.equal(await text("#count"), "1 / 3");
    assert.equal(await text("#nbMeta"), "10 notes");
    assert.equal(await rows().count(), 10);
    for (const title of await rowTitles()) assert.match(title, /^Meeting \d\d$/);
    await setBoxes("no such text", "");
    assert.equal(await text("#notes .empty"), "No notes match your search.");
    assert.equal(await text("#count"), "0 / 3");
  });

  await check("the tag filter 'Work, urgent' needs both parts in the tags", async () => {
    await setBoxes("", "Work, urgent");
    assert.equal(await rows().count(), 5);
    const titles = (await rowTitles()).sort(byTitle);
    assert.deepEqual(titles, ["Meeting 03", "Project 05", "Project 10", "Project 15", "Project 20"]);
    for (let i = 0; i < 5; i += 1) {
      const chips = (await rows().nth(i).locator(".chip").allTextContents()).map((c) => c.toLowerCase());
      assert.ok(chips.some((c) => c.includes("work")) && chips.some((c) => c.includes("urgent")), chips.join());
    }
  });

  await check("both sort choices order the rows", async () => {
    await setBoxes("", "Work, urgent");
    assert.deepEqual(await rowTitles(), ["Meeting 03", "Project 20", "Project 15", "Project 10", "Project 05"]);
    await sortBy("time", "asc");
    assert.deepEqual(await rowTitles(), ["Project 05", "Project 10", "Project 15", "Project 20", "Meeting 03"]);
    await sortBy("title", "asc");
    assert.deepEqual(await rowTitles(), ["Meeting 03", "Project 05", "Project 10", "Project 15", "Project 20"]);
    await sortBy("title", "desc");
    assert.deepEqual(await rowTitles(), ["Project 20", "Project 15", "Project 10", "Project 05", "Meeting 03"]);
    await sortBy("time", "desc");
  });

  await check("selecting a notebook shows all its notes at once", async () => {
    await setBoxes("", "");
    await page.click(".nb-btn:has-text('Projects')");
    assert.equal(await text("#nbTitle"), "Projects");
    assert.equal(await text("#nbMeta"), "20 notes");
    assert.equal(await rows().count(), 20);
    assert.equal(await page.locator("#notes .load-row").count(), 0);
    assert.equal(await page.locator("#notes .note-nb").count(), 0);
    assert.match(await page.locator(".nb-btn.selected").textContent(), /Projects\s*20/);
    assert.equal((await rowTitles())[0], "Project 20");
  });

  await check("typing keeps a listed notebook selected and falls back to All Notes", async () => {
    await page.fill("#search", "project");
    assert.equal(await text("#nbTitle"), "Projects");
    await page.fill("#search", "chore");
    assert.equal(await text("#nbTitle"), "All Notes");
    assert.equal(await rows().count(), 12);
  });

  await check("Clear empties both boxes, selects All Notes and focuses the search", async () => {
    await setBoxes("chore", "home");
    await page.click("#clearSearch");
    assert.equal(await page.inputValue("#search"), "");
    assert.equal(await page.inputValue("#tagFilter"), "");
    assert.equal(await text("#nbTitle"), "All Notes");
    assert.equal(await rows().count(), 20);
    assert.equal(await page.evaluate(() => document.activeElement && document.activeElement.id), "search");
  });

  await check("a title with script markup shows as text and runs nothing", async () => {
    await setBoxes("alert", "");
    assert.equal(await rows().count(), 1);
    assert.equal(await rows().first().locator(".note-link").textContent(), EVIL_TITLE);
    assert.equal(await page.locator("script").count(), 2);
    assert.deepEqual(dialogs, []);
    assert.deepEqual(pageErrors, []);
  });

  await check("rows show up to 6 tag chips and '+k'; links open without opener or referrer", async () => {
    await setBoxes("many tags", "");
    const row = rows().first();
    assert.deepEqual(await row.locator(".chip").allTextContents(), ["#t1", "#t2", "#t3", "#t4", "#t5", "#t6", "+2"]);
    const link = row.locator(".note-link");
    assert.equal(await link.getAttribute("target"), "_blank");
    assert.equal(await link.getAttribute("rel"), "noopener noreferrer");
    assert.equal(await row.locator(".note-nb").textContent(), "Home");
    assert.equal(await row.locator(".note-path").textContent(), "Notebooks/Personal/Home/Many tags.html");
    const [opened] = await Promise.all([context.waitForEvent("page"), link.click()]);
    await opened.waitForLoadState();
    assert.equal(await opened.title(), "Many tags");
    assert.equal(await opened.evaluate(() => window.opener), null);
    await opened.click(".index-link a");
    await opened.waitForLoadState();
    assert.equal(await opened.title(), "Exported Notes");
    await opened.close();
  });

  await check("the sidebar counts follow the boxes; All Notes has an inline icon and no font glyph", async () => {
    const counts = async () => Object.fromEntries(await page.locator(".nb-btn").evaluateAll((buttons) =>
      buttons.map((b) => [b.querySelector(".nb-name").textContent, Number(b.querySelector(".nb-count").textContent)])));
    await setBoxes("", "");
    assert.deepEqual(await counts(), { "All Notes": 45, Home: 15, Meetings: 10, Projects: 20 });
    await setBoxes("", "urgent");
    await page.click(".nb-btn.all");
    const urgent = await counts();
    assert.equal(await text("#nbMeta"), `${urgent["All Notes"]} notes`);
    assert.equal(urgent["All Notes"], urgent.Meetings + urgent.Projects + (urgent.Home || 0));
    assert.ok(urgent.Projects > 0 && urgent.Projects < 20, JSON.stringify(urgent));
    await setBoxes("meeting", "");
    assert.deepEqual(await counts(), { "All Notes": 10, Meetings: 10 });
    const all = page.locator(".nb-btn.all");
    assert.equal(await all.locator("svg path").count(), 1);
    assert.equal(await all.locator(".nb-name").textContent(), "All Notes");
    await setBoxes("", "");
  });

  await check("the page made no network request", async () => {
    assert.deepEqual(foreignRequests, []);
  });

  await check("the index fits a 390 px wide window without sideways scrolling", async () => {
    await setBoxes("", "");
    await page.setViewportSize({ width: 390, height: 844 });
    await page.click("text=Load all (25 remaining)");
    const widths = await page.evaluate(() => [document.documentElement.scrollWidth, window.innerWidth]);
    assert.ok(widths[0] <= widths[1], `scrollWidth ${widths[0]} > innerWidth ${widths[1]}`);
    await page.setViewportSize({ width: 1280, height: 900 });
  });

  await check("the page's policy lets its own script run and nothing else", async () => {
    const policy = await page.locator("meta[http-equiv='Content-Security-Policy']").getAttribute("content");
    assert.match(policy, /script-src 'sha256-[A-Za-z0-9+/=]+'/);
    const ran = await page.evaluate(() => {
      const script = document.createElement("script");
      script.textContent = "window.__injected = 1";
      document.body.appendChild(script);
      return window.__injected;
    });
    assert.equal(ran, undefined);
    assert.deepEqual(pageErrors, []);
  });

  await check("the page's policy lets no style sheet or font in from elsewhere", async () => {
    await page.evaluate(() => {
      const style = document.createElement("style");
      style.textContent = '@import url("https://example.invalid/remote.css");' +
        '@font-face { font-family: Remote; src: url("https://example.invalid/remote.woff2"); }' +
        "body { font-family: Remote, sans-serif; }";
      document.head.appendChild(style);
    });
    await page.waitForTimeout(300);
    assert.deepEqual(foreignRequests.filter((url) => !blockedByPolicy.includes(url)), []);
  });

  await page.fill("#search", "");
  await page.fill("#tagFilter", "");
  fs.mkdirSync(path.dirname(path.resolve(screenshotPath)), { recursive: true });
  await page.screenshot({ path: screenshotPath, fullPage: true });
} finally {
  await close();
}
finish();
