// Opens exported note pages in headless Debian chromium: a note full of hostile markup
// runs nothing and changes nothing on its page, a note's style sheet loads nothing from
// elsewhere, and a note with checklists shows its boxes with their states, its tasks and
// a placeholder for encrypted text.
// Usage: node note_pages.test.mjs <tree directory>
import assert from "node:assert/strict";
import path from "node:path";
import { pathToFileURL } from "node:url";
import { check, finish, openBrowser } from "./browser_harness.mjs";

const [treeDir] = process.argv.slice(2);
if (!treeDir) {
  console.error("usage: node note_pages.test.mjs <tree directory>");
  process.exit(2);
}
const pageUrl = (name) => pathToFileURL(path.resolve(treeDir, "Notebooks", "Pages", name)).href;

const { page, seen, close } = await openBrowser();
const { dialogs, foreignRequests, blockedByPolicy } = seen;
const pwned = () => page.evaluate(() => window.__pwned);

try {
  await page.goto(pageUrl("Hostile.html"));
  await page.waitForTimeout(500);

  await check("the hostile note's page runs no script on load", async () => {
    assert.equal(await pwned(), undefined);
    assert.deepEqual(dialogs, []);
    assert.equal(await page.title(), "Hostile");
    assert.equal(await page.locator("#marker").textContent(), "Hostile note body");
    assert.equal(await page.locator("script, iframe, object, embed, base").count(), 0);
    assert.equal(await page.locator("meta[http-equiv]:not([http-equiv='Content-Security-Policy'])").count(), 0);
    assert.equal(await page.locator("[onerror], [onload], [onmouseover], [ontoggle]").count(), 0);
    assert.match(await page.locator("body").textContent(), /<script>alert\(14\)<\/script> stays text/);
  });

  await check("javascript: and data: links are gone or inert", async () => {
    for (const id of ["#jslink", "#jslink2", "#datalink"]) {
      const href = await page.locator(id).getAttribute("href");
      assert.ok(href === null || !/^\s*(javascript|data):/i.test(href), `${id} href ${href}`);
      await page.click(id);
    }
    await page.waitForTimeout(300);
    assert.equal(page.url(), pageUrl("Hostile.html"));
    assert.equal(await pwned(), undefined);
    assert.deepEqual(dialogs, []);
  });

  await check("hovering, toggling and submitting run nothing either", async () => {
    await page.hover("#hover");
    await page.click("summary");
    // The policy blocks the submission, so no navigation ever finishes.
    await page.click("#formbutton", { noWaitAfter: true });
    await page.waitForTimeout(300);
    assert.equal(page.url(), pageUrl("Hostile.html"));
    assert.equal(await pwned(), undefined);
    assert.deepEqual(dialogs, []);
    assert.deepEqual(foreignRequests, []);
  });

  await check("the page's policy forbids every script", async () => {
    const policy = await page.locator("meta[http-equiv='Content-Security-Policy']").getAttribute("content");
    assert.match(policy, /script-src 'none'/);
    const ran = await page.evaluate(() => {
      const script = document.createElement("script");
      script.textContent = "window.__pwned = 99";
      document.body.appendChild(script);
      return window.__pwned;
    });
    assert.equal(ran, undefined);
  });

  foreignRequests.length = 0;
  blockedByPolicy.length = 0;
  await page.goto(pageUrl("Styled.html"));
  await page.waitForTimeout(500);

  await check("styles and fonts come from the page itself only; inline styles and note images still work", async () => {
    // The import is tried and refused by the page's policy before it leaves the browser.
    assert.ok(blockedByPolicy.includes("https://example.invalid/remote.css"), String(blockedByPolicy));
    assert.deepEqual(foreignRequests.filter((url) => !blockedByPolicy.includes(url)), []);
    assert.equal(await page.locator("#styled").evaluate((e) => getComputedStyle(e).color), "rgb(1, 2, 3)");
    const image = page.locator("img[src*='images/']").first();
    assert.equal(await image.evaluate((e) => e.complete && e.naturalWidth), 1);
    const policy = await page.locator("meta[http-equiv='Content-Security-Policy']").getAttribute("content");
    assert.match(policy, /style-src 'self' 'unsafe-inline'/);
    assert.match(policy, /font-src 'self' data:/);
  });

  await page.goto(pageUrl("Checklist.html"));

  await check("a checklist shows checked and unchecked read-only boxes, tasks included", async () => {
    const boxes = page.locator("input[type=checkbox]");
    assert.equal(await boxes.count(), 4);
    const states = [];
    for (let i = 0; i < 4; i += 1) {
      states.push(await boxes.nth(i).isChecked());
      assert.equal(await boxes.nth(i).isDisabled(), true);
      assert.equal(await boxes.nth(i).isVisible(), true);
    }
    assert.deepEqual(states, [true, false, true, false]);
    assert.deepEqual(await page.locator(".task-list li").allTextContents(), [" Task done", " Task open"]);
    assert.match(await page.locator(".note-meta").textContent(), /Created: 2023-11-14 · Updated: 2023-11-15/);
  });

  await check("encrypted text shows as a placeholder, never as cipher text", async () => {
    assert.match(await page.locator(".encrypted").textContent(), /Encrypted text \(hint: pet\)/);
    assert.doesNotMatch(await page.locator("body").textContent(), /CIPHERTEXT/);
  });

  await check("the note page fits a 390 px wide window", async () => {
    await page.setViewportSize({ width: 390, height: 844 });
    const widths = await page.evaluate(() => [document.documentElement.scrollWidth, window.innerWidth]);
    assert.ok(widths[0] <= widths[1], `scrollWidth ${widths[0]} > innerWidth ${widths[1]}`);
  });
  await check("a note page links back to the index", async () => {
    await page.goto(pageUrl("Checklist.html"));
    const link = page.locator(".index-link a");
    assert.equal(await link.getAttribute("href"), "../../index.html");
    assert.equal(await link.locator("svg").count(), 1);
    await link.click();
    await page.waitForLoadState();
    assert.equal(page.url(), pathToFileURL(path.resolve(treeDir, "index.html")).href);
    assert.equal(await page.title(), "Exported Notes");
  });
} finally {
  await close();
}
finish();
