import { ExternalLink, LogOut, ShieldCheck, ShieldX, UserCheck } from "lucide-react";
import { useState } from "react";
import { useLauncherApp, useLauncherStore } from "../../app/context";
import { siteUrl } from "../../host/config";
import type { AccountAccess, AccountSummary, DeviceAuthPrompt } from "../../host/types";
import { useTranslate } from "../../i18n/hooks";
import { Button } from "../../kit";
import "./accounts.css";

export type BadgeTone = "success" | "danger" | "warning" | "neutral";

const badges: Partial<Record<AccountAccess, { key: string; tone: BadgeTone }>> = {
  allowed: { key: "ui.launch.access.allowed", tone: "success" },
  blocked: { key: "ui.launch.action.blocked", tone: "danger" },
  disabled: { key: "ui.launch.action.disabled", tone: "danger" },
  passMissing: { key: "ui.accounts.pass.missing", tone: "warning" },
  nicknameRequired: { key: "ui.launch.access.nickname", tone: "warning" },
  verificationRequired: { key: "ui.launch.action.recheck_access", tone: "warning" },
};

/** The access text of the account view and its tone. */
export function accessBadge(access: AccountAccess | null | undefined): { key: string; tone: BadgeTone } {
  return (access && badges[access]) || { key: "ui.accounts.sign_in", tone: "neutral" };
}

const steps = [
  ["01", "ui.accounts.step.site"],
  ["02", "ui.accounts.step.code"],
  ["03", "ui.accounts.step.ready"],
] as const;

function ConnectView({ deviceAuth }: { deviceAuth: DeviceAuthPrompt | null }) {
  const storeApi = useLauncherApp().store;
  const t = useTranslate();
  const codeKnown = deviceAuth !== null && deviceAuth.userCode !== null;
  const opening = deviceAuth !== null && !codeKnown;
  const connect = async () => {
    const store = storeApi.getState();
    try {
      await store.signIn();
    } catch (error) {
      store.toast(t("ui.onboarding.discord.failed", String(error)), "danger");
    }
  };
  return (
    <section className="accounts-connect">
      <header className="accounts-header">
        <p className="accounts-eyebrow">{t("ui.accounts.eyebrow")}</p>
        <h1 className="accounts-title">{t("ui.accounts.connect_title")}</h1>
        <p className="accounts-intro">{t("ui.accounts.connect_intro")}</p>
      </header>
      <div className="accounts-band">
        <div className="accounts-device">
          <p className="accounts-caption">{t(codeKnown ? "ui.onboarding.discord.code" : "ui.accounts.device_title")}</p>
          {codeKnown ? (
            <>
              <p className="accounts-code" data-selectable>
                {deviceAuth.userCode}
              </p>
              <p className="accounts-text">{t("ui.onboarding.discord.confirm_code")}</p>
            </>
          ) : (
            <>
              <h2 className="accounts-device-heading">{t("ui.accounts.device_heading")}</h2>
              <p className="accounts-text">{t("ui.onboarding.discord.intro")}</p>
            </>
          )}
          <Button
            variant="primary"
            size="lg"
            className="accounts-connect-button"
            disabled={deviceAuth !== null}
            loading={opening}
            onClick={() => void connect()}
          >
            {codeKnown
              ? t("ui.onboarding.discord.waiting")
              : opening
                ? t("ui.onboarding.discord.opening")
                : t("ui.onboarding.discord.continue")}
            {!codeKnown && !opening && <ExternalLink aria-hidden className="size-4" />}
          </Button>
        </div>
        <div className="accounts-flow">
          <p className="accounts-caption">{t("ui.accounts.link_flow")}</p>
          <ol className="accounts-steps">
            {steps.map(([number, key]) => (
              <li key={number}>
                <span className="accounts-step-number">{number}</span>
                <span>{t(key)}</span>
              </li>
            ))}
          </ol>
        </div>
      </div>
    </section>
  );
}

function Avatar({ url }: { url: string | null }) {
  // Remembers which address failed, so a new address tries the image again.
  const [failed, setFailed] = useState<string | null>(null);
  if (!url || failed === url) {
    return (
      <span className="accounts-avatar" data-fallback>
        <UserCheck aria-hidden size={34} strokeWidth={1.5} />
      </span>
    );
  }
  return (
    <span className="accounts-avatar">
      <img src={url} alt="" onError={() => setFailed(url)} />
    </span>
  );
}

function AccountView({ account }: { account: AccountSummary }) {
  const { bridge, store: storeApi } = useLauncherApp();
  const t = useTranslate();
  const name = account.nickname ?? account.discordName;
  const allowed = account.access === "allowed";
  const badge = accessBadge(account.access);
  const accessKey = allowed && account.hasPass ? "ui.accounts.pass.active" : badge.key;
  const AccessIcon = allowed ? ShieldCheck : ShieldX;
  return (
    <section className="accounts-view">
      <header className="accounts-view-header">
        <div>
          <p className="accounts-eyebrow">{t("ui.accounts.eyebrow")}</p>
          <h1 className="accounts-title">{name}</h1>
        </div>
        <Button variant="ghost" onClick={() => storeApi.getState().signOut().catch(() => {})}>
          <LogOut aria-hidden className="size-4" />
          {t("ui.accounts.sign_out")}
        </Button>
      </header>
      <div className="accounts-profile">
        <div className="accounts-identity">
          <Avatar url={account.avatarUrl} />
          <div className="min-w-0">
            <p className="accounts-caption">{t("ui.accounts.minecraft_name")}</p>
            <p className="accounts-name">{name}</p>
            {account.discordId !== "" && <p className="accounts-discord">Discord: {account.discordName}</p>}
          </div>
        </div>
        <div className="accounts-access">
          <p className="accounts-caption">{t("ui.accounts.access")}</p>
          <p className="accounts-access-text" data-tone={badge.tone}>
            <AccessIcon aria-hidden size={18} strokeWidth={1.8} className={allowed ? "text-success" : "text-danger"} />
            <span>{t(accessKey)}</span>
          </p>
          {account.access === "passMissing" && <p className="accounts-hint">{t("ui.accounts.pass.missing_hint")}</p>}
        </div>
      </div>
      <footer className="accounts-footer">
        <p className="accounts-hint">{t("ui.accounts.manage_hint")}</p>
        <Button variant="outline" onClick={() => void bridge.openExternal(siteUrl("/account"))}>
          {t("ui.accounts.manage")}
          <ExternalLink aria-hidden className="size-4" />
        </Button>
      </footer>
    </section>
  );
}

export function AccountsPage() {
  const account = useLauncherStore((s) => s.account);
  const deviceAuth = useLauncherStore((s) => s.deviceAuth);
  return (
    <div className="accounts-page">
      {account ? <AccountView account={account} /> : <ConnectView deviceAuth={deviceAuth} />}
    </div>
  );
}
