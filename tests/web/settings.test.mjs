// The settings dialog: opening it, switching automatic sign-in, deleting a profile with confirmation,
// the save status and the home page's reload when the dialog closes after a change.
import { describe, test } from "node:test";
import assert from "node:assert/strict";
import { appConfig, openPage, recordStates, setupBrowser, staysFalse, waitForCall, waitUntil, withProfiles } from "./support.mjs";

setupBrowser();

const PROFILES = {
  alpha: { url: "https://alpha.example.com/", region: "us-west-2" },
  beta: { url: "https://beta.example.org/", region: "eu-central-1" },
  gamma: { url: "https://gamma.example.net/", region: "ap-south-1" },
};

const dialog = (p) => p.page.locator("dialog.settings-modal");
const checkbox = (p) => p.byTestId("auto-login-checkbox");
const selector = (p) => p.byTestId("selected-profile-dropdown-id");

async function openSettings(p) {
  await p.byTestId("settings-btn").click();
  await dialog(p).waitFor();
  await selector(p).waitFor();
}

async function chooseProfile(p, name) {
  await selector(p).locator(".select-trigger").click();
  await selector(p).locator("[role=option]", { hasText: name }).click();
}

describe("settings dialog", () => {
  test("opens from the header and from the application's menu event, preselecting the recent profile", async () => {
    const answers = withProfiles(PROFILES, { mostRecentProfile: "beta", runtime: { defaultTessaryProfile: "beta" } });
    const p = await openPage("/?lng=en", answers);
    try {
      await p.byTestId("select-profile-dropdown").waitFor();
      await openSettings(p);
      assert.equal(await dialog(p).locator(":scope > .modal-panel > .modal-header > .modal-title").textContent(), "Settings");
      assert.equal(await p.byTestId("profile-settings-id").locator("h3").textContent(), "Profile settings");
      assert.match(await selector(p).textContent(), /^beta/);
      assert.equal(await dialog(p).locator(".read-only-value").textContent(), "https://beta.example.org/");
      assert.equal(await checkbox(p).isChecked(), false);
      await p.shot("settings");
      // QEL profiles first, then the configuration.
      const order = (await p.calls()).map((c) => c.command).filter((c) => c === "get_qel_profiles" || c === "get_app_config");
      assert.deepEqual(order.slice(-2), ["get_qel_profiles", "get_app_config"]);

      await p.page.keyboard.press("Escape");
      await dialog(p).waitFor({ state: "hidden" });
      await p.page.evaluate(() => window.__mock.emit("portal-desktop-settings-page", null));
      await dialog(p).waitFor();
    } finally {
      await p.close();
    }
  });

  test("switching automatic sign-in saves it with the default flag and shows the status", async () => {
    const answers = withProfiles(PROFILES, { mostRecentProfile: "beta", runtime: { defaultTessaryProfile: "beta" } });
    const p = await openPage("/?lng=en", answers);
    try {
      await openSettings(p);
      // The status shows "Saving" and then the outcome, each for a moment: they are recorded, and the
      // test asserts the call and the whole sequence once the status is at rest again.
      const statuses = await recordStates(p, "dialog.settings-modal .save-status");
      await checkbox(p).check();
      const calls = await waitForCall(p, "update_profile_settings");
      assert.deepEqual(calls.map((c) => c.args), [
        { input: { profileName: "beta", isAutoLogin: true, isDefaultTessaryProfile: true } },
      ]);
      await waitUntil(async () => (await statuses()).at(-1) === "", 30000, "the status to come to rest");
      assert.deepEqual(await statuses(), ["[Saving]", "Changes saved", ""]);
      assert.equal(await checkbox(p).isChecked(), true);
      await p.shot("settings-saved");

      // Another profile: its checkbox follows the runtime's auto sign-in profile, which is now beta.
      await chooseProfile(p, "alpha");
      assert.equal(await dialog(p).locator(".read-only-value").textContent(), "https://alpha.example.com/");
      assert.equal(await checkbox(p).isChecked(), false);
      await chooseProfile(p, "beta");
      assert.equal(await checkbox(p).isChecked(), true);

      // A failing save keeps the old state and says so.
      await p.page.evaluate(() => window.__mock.set("update_profile_settings", { err: "disk full" }));
      await chooseProfile(p, "alpha");
      const failedStatuses = await recordStates(p, "dialog.settings-modal .save-status");
      await checkbox(p).click();
      await waitUntil(
        async () => (await failedStatuses()).includes("Failed to save changes") && (await failedStatuses()).at(-1) === "",
        30000,
        "the status to show the failure and come to rest",
      );
      assert.equal(await checkbox(p).isChecked(), false);
      assert.deepEqual((await p.calls("update_profile_settings")).at(-1).args, {
        input: { profileName: "alpha", isAutoLogin: true, isDefaultTessaryProfile: false },
      });
    } finally {
      await p.close();
    }
  });

  test("closing after a change reloads the home page, which then signs in", async () => {
    const answers = withProfiles(PROFILES, { mostRecentProfile: "gamma" });
    const p = await openPage("/?lng=en", answers);
    try {
      await openSettings(p);
      const before = (await p.calls("get_app_config")).length;
      await checkbox(p).check();
      await waitForCall(p, "update_profile_settings");
      // The application now reports automatic sign-in for gamma.
      await p.page.evaluate((config) => window.__mock.set("get_app_config", { ok: config }), appConfig({
        profiles: Object.fromEntries(Object.entries(PROFILES).map(([n, v]) => [n, { url: v.url, name: new URL(v.url).host }])),
        mostRecentProfile: "gamma",
        autoLoginToRecentProfile: true,
      }));
      await dialog(p).getByRole("button", { name: "Close" }).click();
      await dialog(p).waitFor({ state: "hidden" });
      const [launch] = await waitForCall(p, "launch_portal");
      assert.deepEqual(launch.args.input, { url: "https://gamma.example.net/?lng=en", profileName: "gamma", useAsDefaultTessaryProfile: false, profileIsLocal: false });
      assert.ok((await p.calls("get_app_config")).length > before);
    } finally {
      await p.close();
    }
  });

  test("closing without a change does not reload the home page", async () => {
    const p = await openPage("/?lng=en", withProfiles(PROFILES, { mostRecentProfile: "alpha" }));
    try {
      await openSettings(p);
      const resets = (await p.calls("reset_ui")).length;
      await p.page.keyboard.press("Escape");
      await dialog(p).waitFor({ state: "hidden" });
      await staysFalse(async () => (await p.calls("reset_ui")).length !== resets, 100, "a reload of the home page");
    } finally {
      await p.close();
    }
  });

  test("delete asks first; Cancel keeps the profile, Delete removes it and selects the first left", async () => {
    const p = await openPage("/?lng=en", withProfiles(PROFILES, { mostRecentProfile: "alpha", runtime: { autologinProfileName: "beta" } }));
    try {
      await openSettings(p);
      await p.byTestId("delete-profile-btn").click();
      const confirm = p.page.locator("dialog.modal-small");
      await confirm.waitFor();
      assert.equal(await confirm.locator(".modal-title").textContent(), "Delete Profile");
      assert.equal(
        await confirm.locator(".modal-body").textContent(),
        "Delete the selected profile? This doesn't remove access to Tessary resources.",
      );
      await p.shot("settings-delete-confirmation");
      await p.byTestId("delete-cancel-button").click();
      await confirm.waitFor({ state: "hidden" });
      assert.deepEqual(await p.calls("delete_profile"), []);

      // The save status shows its outcome only for a moment: it is recorded, and the whole sequence is
      // asserted once the status is at rest again.
      const statuses = await recordStates(p, "dialog.settings-modal .save-status");
      await p.byTestId("delete-profile-btn").click();
      await p.byTestId("delete-confirmation-button").click();
      await confirm.waitFor({ state: "hidden" });
      assert.deepEqual((await p.calls("delete_profile")).map((c) => c.args), [{ profileName: "alpha" }]);
      assert.match(await selector(p).textContent(), /^beta/);
      assert.equal(await checkbox(p).isChecked(), true);
      await waitUntil(async () => (await statuses()).includes("Changes saved") && (await statuses()).at(-1) === "", 30000,
        "the status to show the outcome and come to rest");
      await selector(p).locator(".select-trigger").click();
      assert.deepEqual(await selector(p).locator(".select-list .option-label").allTextContents(), ["beta", "gamma"]);
      await p.shot("settings-profile-list");
    } finally {
      await p.close();
    }
  });

  test("without profiles the dialog says so", async () => {
    const answers = withProfiles(PROFILES, { mostRecentProfile: "alpha" });
    answers.get_qel_profiles = [answers.get_qel_profiles, { ok: { profiles: [] } }];
    const p = await openPage("/?lng=en", answers);
    try {
      await p.byTestId("settings-btn").click();
      await dialog(p).getByText("No active profiles").waitFor();
      assert.equal(await selector(p).count(), 0);
    } finally {
      await p.close();
    }
  });

  test("a recent profile that is not offered preselects nothing", async () => {
    const p = await openPage("/?lng=en", withProfiles(PROFILES, { mostRecentProfile: "gone" }));
    try {
      await openSettings(p);
      assert.equal(await selector(p).locator(".option-label").count(), 0);
      assert.equal(await checkbox(p).isDisabled(), true);
      assert.equal(await p.byTestId("delete-profile-btn").isDisabled(), true);
    } finally {
      await p.close();
    }
  });
});
