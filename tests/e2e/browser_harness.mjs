// What every browser test here shares: headless Debian chromium in a throw-away profile,
// a page that records dialogs, script errors and requests that leave the file system,
// and named checks that report each failure and let the others run.
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { chromium } from "playwright-core";

const CHROMIUM_FLAGS = [
  "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
  "--disable-background-networking", "--disable-component-update", "--disable-sync",
];

// Starts chromium; the returned `seen` lists fill while the page runs.
export async function openBrowser() {
  const userDataDir = fs.mkdtempSync(path.join(os.tmpdir(), "varnholt-chromium-"));
  const context = await chromium.launchPersistentContext(userDataDir, {
    executablePath: "/usr/bin/chromium",
    headless: true,
    args: CHROMIUM_FLAGS,
    viewport: { width: 1280, height: 900 },
  });
  // foreignRequests: every request that leaves the file system, also those the page's
  // policy then blocks (listed again in blockedByPolicy).
  const seen = { dialogs: [], pageErrors: [], foreignRequests: [], blockedByPolicy: [] };
  const page = context.pages()[0] || await context.newPage();
  page.on("dialog", async (dialog) => { seen.dialogs.push(dialog.message()); await dialog.dismiss(); });
  page.on("pageerror", (error) => seen.pageErrors.push(String(error)));
  page.on("request", (request) => {
    if (!request.url().startsWith("file:")) seen.foreignRequests.push(request.url());
  });
  page.on("requestfailed", (request) => {
    if (request.failure()?.errorText === "csp") seen.blockedByPolicy.push(request.url());
  });
  const close = async () => {
    await context.close();
    fs.rmSync(userDataDir, { recursive: true, force: true });
  };
  return { context, page, seen, close };
}

let passed = 0;
let failed = 0;

// Runs one named check; a failure is reported with its stack and the run goes on.
export async function check(name, body) {
  try {
    await body();
    passed += 1;
    console.log(`ok - ${name}`);
  } catch (error) {
    failed += 1;
    console.log(`not ok - ${name}\n  ${String(error && error.stack || error).replace(/\n/g, "\n  ")}`);
  }
}

// Prints the tally and ends the process with the status it deserves.
export function finish() {
  console.log(`${passed} passed, ${failed} failed`);
  process.exit(failed === 0 ? 0 : 1);
}
