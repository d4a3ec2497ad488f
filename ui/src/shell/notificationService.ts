// What the pages say when the desktop runs no notification service (a bare window manager, a
// remote session): the back end's `is_notification_system_ready` answers false, nothing the
// application raises can appear, and the reminders chosen wait until a service runs.

export const NO_NOTIFICATIONS_TITLE = "This desktop shows no notifications.";
const WHY = "No notification service is running, so reminders and write-up notices cannot appear.";
const START_ONE = "Most desktops start one; on a bare window manager, start one such as dunst";
const STILL = "Recording works without them.";

/** Setup's answer to "Turn on reminders". */
export const NO_NOTIFICATIONS_SETUP = `${WHY} ${START_ONE}, and they appear from then on. ${STILL}`;
/** The Notifications tab's. */
export const NO_NOTIFICATIONS_SETTINGS = `${WHY} ${START_ONE}, and the choices below take effect. ${STILL}`;
