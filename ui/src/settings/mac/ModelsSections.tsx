// The Mac tab's models sections (the Models card and the summary model settings). This file is the
// one place where they are put into the tab; until they exist it renders nothing.
export function ModelsSections() {
  return null;
}
