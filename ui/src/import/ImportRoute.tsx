// `/import`: opens the import dialog (with the file of `path`, when given) and leaves for the home
// page at once, replacing this route so that Back never returns here.
import { useEffect } from "react";
import { useNavigate, useSearchParams } from "react-router";
import { useImportDialog } from "./ImportDialogProvider";

export function ImportRoute() {
  const [params] = useSearchParams();
  const path = params.get("path");
  const { openImportDialog } = useImportDialog();
  const navigate = useNavigate();
  useEffect(() => {
    openImportDialog(path);
    navigate("/", { replace: true });
  }, [path, openImportDialog, navigate]);
  return null;
}
