// The running games whose hint the user hid, kept in local storage across reloads.

export const HIDDEN_KEY = "veskaloom.hidden-suggestions";

export function hiddenProfiles(storage: Pick<Storage, "getItem">): string[] {
  try {
    const list: unknown = JSON.parse(storage.getItem(HIDDEN_KEY) ?? "[]");
    return Array.isArray(list) ? list.filter((item): item is string => typeof item === "string") : [];
  } catch {
    return [];
  }
}

export function hideProfile(storage: Pick<Storage, "getItem" | "setItem">, profile: string): string[] {
  const list = [...new Set([...hiddenProfiles(storage), profile])];
  storage.setItem(HIDDEN_KEY, JSON.stringify(list));
  return list;
}
