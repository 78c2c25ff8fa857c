// The three-step profile wizard: the trust prompt, address and name checks, the proposed name and the
// launch with the arguments the application expects.
import { describe, test } from "node:test";
import assert from "node:assert/strict";
import { openPage, origin, setupBrowser, staysFalse, waitForCall, withProfiles } from "./support.mjs";

setupBrowser();

const EXISTING = { "acme-eu-west-1": { url: "https://acme.example.com/", region: "eu-west-1" } };

async function openWizard(answers = withProfiles(EXISTING)) {
  const p = await openPage("/create-profile?lng=en", answers);
  await p.byTestId("input-studio-url").waitFor();
  return p;
}

const next = (p) => p.page.locator(".wizard-actions button[type=submit]");
const fieldError = (p) => p.page.locator(".wizard-panel:not([hidden]) .field-error:not([hidden])");
const heading = (p) => p.page.locator(".wizard-heading");

/** Types the address, confirms the trust prompt and waits for the second step. */
async function passFirstStep(p, url) {
  await p.byTestId("input-studio-url").fill(url);
  await next(p).click();
  await p.byTestId("confirm-trust-checkbox").check();
  await next(p).click();
  await p.byTestId("input-profile-name").waitFor({ state: "visible" });
}

describe("create-profile wizard", () => {
  test("the trust prompt comes first; the address is checked only once it is ticked", async () => {
    const p = await openWizard();
    try {
      assert.equal(await heading(p).textContent(), "Find your portal");
      assert.equal(await p.page.locator(".wizard-collapse-label").textContent(), "Step 1 of  3");
      assert.equal(await p.byTestId("input-studio-url").getAttribute("placeholder"), "https://{Varnhold URL}");
      await p.byTestId("input-studio-url").fill("https://acme.pellacor.eu-west-1.example.com/portal");
      await next(p).click();
      const prompt = p.page.locator(".trust-prompt");
      await prompt.waitFor();
      assert.match(await prompt.textContent(), /Please make sure this URL is from someone you trust\.I confirm this URL is from a trusted source/);
      await p.shot("wizard-step1-trust");
      await next(p).click();
      await staysFalse(async () => (await p.calls("is_url_trusted")).length > 0, 100, "an address check before the prompt is ticked");

      // Editing the address withdraws the prompt.
      await p.byTestId("input-studio-url").fill("https://acme.pellacor.eu-west-1.example.com/");
      assert.equal(await prompt.isVisible(), false);
      await passFirstStep(p, "https://acme.pellacor.eu-west-1.example.com/");
      const url = "https://acme.pellacor.eu-west-1.example.com/";
      assert.deepEqual((await p.calls("is_url_trusted")).map((c) => c.args), [{ input: { url } }]);
      assert.deepEqual((await p.calls("validate_portal")).map((c) => c.args), [{ input: { url } }]);
      assert.equal(await heading(p).textContent(), "Create your profile");
    } finally {
      await p.close();
    }
  });

  test("a refused address shows the command's text as the field error and stays", async () => {
    const answers = withProfiles(EXISTING);
    answers.is_url_trusted = { err: "Invalid URL: relative URL without a base" };
    const p = await openWizard(answers);
    try {
      await p.byTestId("input-studio-url").fill("not a url");
      await next(p).click();
      await p.byTestId("confirm-trust-checkbox").check();
      await next(p).click();
      await fieldError(p).waitFor();
      assert.equal(await fieldError(p).textContent(), "Invalid URL: relative URL without a base.");
      assert.equal(await heading(p).textContent(), "Find your portal");
      assert.deepEqual(await p.calls("validate_portal"), []);
      await p.shot("wizard-step1-error");

      // validate_portal failing is reported the same way; editing clears the error.
      await p.byTestId("input-studio-url").fill("https://a.example.com");
      assert.equal(await fieldError(p).count(), 0);
      await p.page.evaluate(() => {
        window.__mock.set("is_url_trusted", { ok: null });
        window.__mock.set("validate_portal", { err: "Connection refused" });
      });
      await next(p).click();
      await p.byTestId("confirm-trust-checkbox").check();
      await next(p).click();
      await fieldError(p).waitFor();
      assert.equal(await fieldError(p).textContent(), "Connection refused.");
    } finally {
      await p.close();
    }
  });

  test("the address may hold 65220 characters, not one more", async () => {
    const p = await openWizard();
    try {
      const base = "https://a.example.com/";
      await p.byTestId("input-studio-url").fill(base + "x".repeat(65221 - base.length));
      await next(p).click();
      await p.byTestId("confirm-trust-checkbox").check();
      await next(p).click();
      await fieldError(p).waitFor();
      assert.equal(await fieldError(p).textContent(), "Input monitor url cannot be greater than 65220 characters.");
      assert.deepEqual(await p.calls("is_url_trusted"), []);

      await passFirstStep(p, base + "x".repeat(65220 - base.length));
      assert.equal((await p.calls("is_url_trusted"))[0].args.input.url.length, 65220);
    } finally {
      await p.close();
    }
  });

  const proposals = [
    ["https://acme.pellacor.eu-west-1.example.com/x", "acme-eu-west-1"],
    ["https://studio.render.example.com", "studio-render"],
    ["http://localhost:3000/", "localhost-us-west-2"],
  ];
  for (const [url, expected] of proposals) {
    test(`proposes the name ${expected} for ${url}`, async () => {
      const p = await openWizard();
      try {
        await passFirstStep(p, url);
        assert.equal(await p.byTestId("input-profile-name").inputValue(), expected);
        const warning = p.page.locator(".name-warning:not([hidden])");
        if (expected === "acme-eu-west-1") {
          assert.equal(
            await warning.textContent(),
            "The profile acme-eu-west-1 already exist. Proceeding will modify the existing profile.",
          );
          await p.shot("wizard-step2");
        } else {
          assert.equal(await warning.count(), 0);
        }
      } finally {
        await p.close();
      }
    });
  }

  test("a name already typed is not replaced by the proposal", async () => {
    const p = await openWizard();
    try {
      await passFirstStep(p, "https://acme.pellacor.eu-west-1.example.com/");
      await p.byTestId("input-profile-name").fill("mine");
      await p.page.getByRole("button", { name: "Previous" }).click();
      await p.byTestId("input-studio-url").fill("https://other.site.example.com/");
      await passFirstStep(p, "https://other.site.example.com/");
      assert.equal(await p.byTestId("input-profile-name").inputValue(), "mine");
    } finally {
      await p.close();
    }
  });

  const names = [
    ["n".repeat(101), "Profile name cannot be greater than 100 characters."],
    ["my profile", "Profile name does not meet the constraints."],
    ["", "Profile name does not meet the constraints."],
    ["bad/name", "Profile name does not meet the constraints."],
    ["ok_Name-1", null],
    ["n".repeat(100), null],
  ];
  test("profile names: length and characters are checked before the review", async () => {
    const p = await openWizard();
    try {
      await passFirstStep(p, "https://acme.pellacor.eu-west-1.example.com/");
      assert.equal(
        await p.page.locator(".field-constraint").textContent(),
        "The name must contain 1 to 100 alphanumeric characters or hyphens. No spaces.",
      );
      for (const [name, error] of names) {
        await p.byTestId("input-profile-name").fill(name);
        await next(p).click();
        if (error) {
          await fieldError(p).waitFor();
          assert.equal(await fieldError(p).textContent(), error, `name ${JSON.stringify(name)}`);
          assert.equal(await heading(p).textContent(), "Create your profile");
        } else {
          await p.byTestId("profile-name-id").waitFor({ state: "visible" });
          assert.equal(await p.byTestId("profile-name-id").textContent(), name);
          await p.page.getByRole("button", { name: "Previous" }).click();
          // Previous on the review checks the address again before the name step shows.
          await p.byTestId("input-profile-name").waitFor({ state: "visible" });
        }
      }
    } finally {
      await p.close();
    }
  });

  test("review and launch: the profile becomes the Tessary default", async () => {
    const answers = withProfiles(EXISTING);
    answers.launch_portal = [{ err: "Address is not reachable", delay: 30 }, { ok: null }];
    const p = await openWizard(answers);
    try {
      const url = "https://acme.pellacor.eu-west-1.example.com/studio?tab=2";
      await passFirstStep(p, url);
      await p.byTestId("input-profile-name").fill("acme_new");
      await next(p).click();
      await p.byTestId("studio-url-id").waitFor({ state: "visible" });
      assert.equal(await heading(p).textContent(), "Review and launch");
      assert.equal(await p.byTestId("profile-review-url").textContent(), "Custom Varnhold URL");
      assert.equal(await p.byTestId("studio-url-id").textContent(), url);
      assert.equal(await p.byTestId("profile-review-name").textContent(), "Profile name");
      assert.equal(await p.byTestId("profile-name-id").textContent(), "acme_new");
      assert.equal(await next(p).textContent(), "Create and launch");
      await p.shot("wizard-step3");

      await next(p).click();
      await p.page.locator('.flash[data-label="studioLaunchFailed"]').waitFor();
      assert.equal(await next(p).isEnabled(), true);
      await next(p).click();
      const launches = await waitForCall(p, "launch_portal", 2);
      const expected = {
        input: { url: "https://acme.pellacor.eu-west-1.example.com/?lng=en", profileName: "acme_new", useAsDefaultTessaryProfile: true, profileIsLocal: false },
      };
      assert.deepEqual(launches.map((c) => c.args), [expected, expected]);
      assert.equal(await next(p).getAttribute("aria-busy"), "true");
    } finally {
      await p.close();
    }
  });

  test("without the CA file the wizard cannot leave its first step", async () => {
    const p = await openWizard(withProfiles(EXISTING, { runtime: { caCertsExist: false } }));
    try {
      assert.equal(await p.page.locator(".alert-header").first().textContent(), "Couldn't load TLS file database");
      await p.byTestId("input-studio-url").fill("https://a.example.com/");
      await next(p).click();
      await next(p).click();
      await staysFalse(() => p.page.locator(".trust-prompt").isVisible(), 100, "the trust prompt");
      assert.equal(await heading(p).textContent(), "Find your portal");
      assert.deepEqual(await p.calls("is_url_trusted"), []);
    } finally {
      await p.close();
    }
  });

  test("a narrow window stacks the step list above the form", async () => {
    const p = await openPage("/create-profile?lng=en", withProfiles(EXISTING), { viewport: { width: 560, height: 760 } });
    try {
      await p.byTestId("input-studio-url").waitFor();
      const nav = await p.page.locator(".wizard-steps").boundingBox();
      const form = await p.page.locator(".wizard-form").boundingBox();
      assert.ok(nav.y + nav.height <= form.y, "the form is below the step list");
      await p.shot("wizard-narrow");
    } finally {
      await p.close();
    }
  });

  test("Cancel goes back to the home page", async () => {
    const p = await openWizard();
    try {
      await p.page.getByRole("button", { name: "Cancel" }).click();
      await p.page.waitForURL(`${origin}/?lng=en`);
      await p.byTestId("select-profile-dropdown").waitFor();
    } finally {
      await p.close();
    }
  });

  test("a missing text shows its key", async () => {
    const answers = withProfiles(EXISTING);
    answers.validate_portal = { ok: false };
    const p = await openWizard(answers);
    try {
      await p.byTestId("input-studio-url").fill("https://a.example.com/");
      await next(p).click();
      await p.byTestId("confirm-trust-checkbox").check();
      await next(p).click();
      await fieldError(p).waitFor();
      assert.equal(await fieldError(p).textContent(), "errors.invalid-studio.");
    } finally {
      await p.close();
    }
  });
});
