/**
 * Deployment values the interface needs.
 *
 * Hosted, the window shell hands them over as `window.__VELMORA_IPC__.config` (see bridge.ts);
 * a value it leaves out, and every value outside the shell, comes from config/deployment.json.
 */
import {
  defaultServerAddress as builtInServerAddress,
  defaultServerTitle as builtInServerTitle,
  discordCdnBaseUrl as builtInDiscordCdn,
  logPasteUrl as builtInLogPaste,
  siteBaseUrl as builtInSite,
} from "../../../config/deployment.json";
import type { VelmoraIpc } from "./types";

export interface DeploymentConfig {
  siteBaseUrl: string;
  defaultServerAddress: string;
  defaultServerTitle: string;
  discordCdnBaseUrl: string;
  logPasteUrl: string;
}

function readDeployment(): DeploymentConfig {
  const given = typeof window === "undefined" ? undefined : (window.__VELMORA_IPC__ as VelmoraIpc | undefined)?.config;
  const pick = (value: unknown, fallback: string) => (typeof value === "string" && value !== "" ? value : fallback);
  return {
    siteBaseUrl: pick(given?.siteBaseUrl, builtInSite),
    defaultServerAddress: pick(given?.defaultServerAddress, builtInServerAddress),
    defaultServerTitle: pick(given?.defaultServerTitle, builtInServerTitle),
    discordCdnBaseUrl: pick(given?.discordCdnBaseUrl, builtInDiscordCdn),
    logPasteUrl: pick(given?.logPasteUrl, builtInLogPaste),
  };
}

export const deployment: DeploymentConfig = readDeployment();

/** An address on the community site, for the pages opened in the browser ("/account", "/news"). */
export function siteUrl(path: string): string {
  return deployment.siteBaseUrl.replace(/\/+$/, "") + path;
}
