// The offline page, the notification bar, the secondary windows' pages, the error boundary and the
// page's own rules: the content-security policy holds, and the text assets have the expected shape.
import { describe, test } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { WEB_DIR, openPage, origin, setupBrowser, waitForCall, waitUntil, withProfiles } from "./support.mjs";

setupBrowser();

const SCRIPT = "/assets/index-CtEKDrxJ.js";
const flashes = (p) => p.page.locator(".flash");

describe("offline page", () => {
  test("Refresh while still offline shows one notification however often it is pressed", async () => {
    const p = await openPage("/offline?lng=en", withProfiles({}));
    try {
      await p.byTestId("refresh-btn").waitFor();
      assert.equal(await p.page.locator(".offline-text").textContent(), "You are offline. Please check your internet connection.");
      await p.shot("offline");
      await p.byTestId("refresh-btn").click();
      await flashes(p).first().waitFor();
      await p.byTestId("refresh-btn").click();
      await waitForCall(p, "check_network_status", 2);
      await p.page.waitForFunction(() => !document.querySelector('[data-test-id="refresh-btn"]').disabled);
      assert.equal(await flashes(p).count(), 1);
      assert.equal(await flashes(p).locator(".flash-header").textContent(), "Network offline");
      assert.equal(await flashes(p).locator(".flash-content").textContent(), "Please check your internet connection and refresh below.");
      await p.shot("offline-notification");
    } finally {
      await p.close();
    }
  });

  test("Refresh when online goes to the address the application names", async () => {
    const answers = withProfiles({ alpha: { url: "https://alpha.example.com/" } }, { mostRecentProfile: "alpha" });
    answers.check_network_status = { ok: { status: "online", url: "/?lng=en&autologin=false" } };
    const p = await openPage("/offline?lng=en", answers);
    try {
      await p.byTestId("refresh-btn").click();
      await p.page.waitForURL(`${origin}/?lng=en&autologin=false`);
      await p.byTestId("select-profile-dropdown").waitFor();
    } finally {
      await p.close();
    }
  });

  test("a script address from the network check is not followed", async () => {
    const answers = withProfiles({});
    answers.check_network_status = { ok: { status: "online", url: "javascript:window.__pwned=1" } };
    const p = await openPage("/offline?lng=en", answers);
    try {
      await p.byTestId("refresh-btn").click();
      await flashes(p).first().waitFor();
      assert.equal(new URL(p.page.url()).pathname, "/offline");
      assert.equal(await p.page.evaluate(() => window.__pwned), undefined);
    } finally {
      await p.close();
    }
  });
});

describe("notification bar", () => {
  test("holds at most four notifications; a repeated label replaces and moves to the end", async () => {
    const p = await openPage("/about?lng=en", withProfiles({}));
    try {
      await p.page.evaluate(async (script) => {
        const { notifications } = await import(script);
        for (const label of ["one", "two", "three", "four", "five", "six"]) {
          notifications.add(label, { type: "error", header: label, content: `content ${label}` });
        }
        notifications.add("four", { type: "error", header: "four again", content: "replaced" });
      }, SCRIPT);
      assert.deepEqual(await flashes(p).evaluateAll((els) => els.map((e) => e.dataset.label)), ["three", "five", "six", "four"]);
      assert.equal(await flashes(p).last().locator(".flash-header").textContent(), "four again");
      await flashes(p).first().getByRole("button", { name: "Dismiss notification" }).click();
      assert.deepEqual(await flashes(p).evaluateAll((els) => els.map((e) => e.dataset.label)), ["five", "six", "four"]);
    } finally {
      await p.close();
    }
  });
});

describe("secondary windows", () => {
  const cliCases = [
    [{ ok: { exist: true, version: "1.4.2" } }, "Client Library: 1.4.2"],
    [{ ok: { exist: true, version: "" } }, "Client Library: Unknown version"],
    [{ ok: { exist: false, version: null } }, "Client Library: Not installed"],
    [{ err: "probe failed" }, ""],
  ];
  for (const [answer, expected] of cliCases) {
    test(`about page with the client library answer ${JSON.stringify(answer)}`, async () => {
      const answers = withProfiles({});
      answers.get_tessary_cli_version = answer;
      const p = await openPage("/about", answers, { viewport: { width: 400, height: 400 } });
      try {
        await p.page.getByText("Version: 0.2.4").waitFor();
        await waitForCall(p, "get_tessary_cli_version");
        // The answer renders some time after the call; a loaded machine may take a while.
        const want = ["Version: 0.2.4", expected];
        await p.page
          .waitForFunction(
            (w) => JSON.stringify([...document.querySelectorAll(".about-line")].map((e) => e.textContent)) === w,
            JSON.stringify(want),
            { timeout: 5000 },
          )
          .catch(() => {});
        const lines = await p.page.locator(".about-line").allTextContents();
        assert.deepEqual(lines, ["Version: 0.2.4", expected]);
        if (expected.endsWith("1.4.2")) await p.shot("about");
      } finally {
        await p.close();
      }
    });
  }

  test("change-log page", async () => {
    const p = await openPage("/change-log", withProfiles({}));
    try {
      assert.equal(
        await p.page.locator("pre").textContent(),
        "-- 0.2.0\n- Improved client installation\n-- 0.1.1\n- Stability improvements.\n-- 0.1.0\n- Initial public release.",
      );
      assert.equal(await p.page.locator("h2").textContent(), "Change Log");
      await p.shot("change-log");
    } finally {
      await p.close();
    }
  });

  test("legal-notices page", async () => {
    const p = await openPage("/attributions", withProfiles({}));
    try {
      assert.equal(await p.page.locator("h1").textContent(), "Varnhold - Legal Notice");
      assert.match(await p.page.locator("pre").textContent(), /Licence/);
      await p.shot("attributions");
    } finally {
      await p.close();
    }
  });
});

describe("page rules", () => {
  test("a fault while building a page shows the error boundary", async () => {
    const p = await openPage("/about?lng=en", withProfiles({}));
    try {
      await p.page.evaluate(async (script) => {
        const { routes, navigate } = await import(script);
        routes["/broken"] = () => {
          throw new Error("render <b>failed</b>");
        };
        navigate("/broken");
      }, SCRIPT);
      const alert = p.page.locator(".alert-error");
      await alert.waitFor();
      assert.equal(await alert.locator(".alert-header").textContent(), "Unknown exception");
      assert.equal(await alert.locator("code").textContent(), "render <b>failed</b>");
      assert.match(await alert.textContent(), /Restart Varnhold application\.$/);
      assert.equal(await alert.locator("button").count(), 0, "not dismissible");
      await p.shot("error-boundary");
    } finally {
      await p.close();
    }
  });

  test("the content-security policy is in force on the pages", async () => {
    const p = await openPage("/?lng=en", withProfiles({ alpha: { url: "https://alpha.example.com/" } }));
    try {
      await p.page.evaluate(() => document.body.setAttribute("style", "color: red"));
      // The browser reports the refusal on its own time.
      await waitUntil(() => p.problems.some((x) => /Content Security Policy/.test(x)), 30000, "the policy's refusal");
      p.problems.length = 0;
    } finally {
      await p.close();
    }
  });

  test("the script builds no markup from text and sets no inline style", () => {
    const source = fs.readFileSync(path.join(WEB_DIR, "assets", "index-CtEKDrxJ.js"), "utf8");
    for (const forbidden of [/innerHTML/, /outerHTML/, /insertAdjacentHTML/, /document\.write/, /\beval\(/, /new Function\(/, /setAttribute\(\s*["']style/, /\.style\b/]) {
      assert.doesNotMatch(source, forbidden);
    }
  });

  test("the page skeleton loads the one script and style sheet, with no inline code", () => {
    const html = fs.readFileSync(path.join(WEB_DIR, "index.html"), "utf8");
    assert.match(html, /<script type="module" crossorigin src="\/assets\/index-CtEKDrxJ\.js"><\/script>/);
    assert.match(html, /<link rel="stylesheet" crossorigin href="\/assets\/index-4fufHiUS\.css">/);
    assert.equal((html.match(/<script/g) || []).length, 1);
    assert.doesNotMatch(html, /style=|<style/);
    assert.match(html, /<div id="root"><\/div>/);
    assert.deepEqual(fs.readdirSync(path.join(WEB_DIR, "assets")).sort(), ["index-4fufHiUS.css", "index-CtEKDrxJ.js"]);
  });

  test("en.json: 89 texts, groups in order, two-space indent", () => {
    const text = fs.readFileSync(path.join(WEB_DIR, "en.json"), "utf8");
    const texts = JSON.parse(text);
    assert.equal(JSON.stringify(texts, null, 2), text);
    assert.deepEqual(Object.keys(texts), [
      "buttons", "errors", "homepage", "createprofilepage", "notifications", "profiles", "settings", "ca-certs",
      "qel-config-error", "unsupported-browser", "restart", "offline", "app-version", "tessary-cli-version",
      "tessary-cli-not-installed", "app-name", "legal-notice", "change-log",
    ]);
    const leaves = [];
    const walk = (node, prefix) => {
      for (const [key, value] of Object.entries(node)) {
        if (typeof value === "string") leaves.push(prefix + key);
        else walk(value, `${prefix}${key}.`);
      }
    };
    walk(texts, "");
    assert.equal(leaves.length, 89);
    assert.equal(texts.createprofilepage["collapse-number-label"], "Step {{ number }} of  {{ count }}");
    assert.equal(texts.settings.profiles.autologin.label, "Auto-sign-in profile");
  });

  test("en.yml: the 29 application texts under en", () => {
    const lines = fs.readFileSync(path.join(WEB_DIR, "en.yml"), "utf8").split("\n").filter(Boolean);
    assert.equal(lines[0], "en:");
    const leaves = lines.filter((l) => /^\s+[\w-]+: "/.test(l));
    assert.equal(leaves.length, 29);
    assert.ok(lines.includes('    title: "Are you sure you want to quit?"'));
  });
});
