// The one toast area of the application: bottom centre, expanded, at most five at once. A toast
// with an id replaces the earlier one with the same id (sonner's own rule).
import { Toaster } from "sonner";

export function Toasts() {
  return (
    <Toaster
      position="bottom-center"
      expand
      visibleToasts={5}
      gap={10}
      toastOptions={{
        unstyled: true,
        classNames: {
          toast: "toast glass",
          title: "toast-title",
          description: "toast-description",
          actionButton: "toast-action",
          cancelButton: "toast-cancel",
        },
      }}
    />
  );
}
