// Choosing one or several values from a list, in a sheet. Long lists (more than twelve options) get
// a search field that filters by label.
import { Check } from "lucide-react";
import { useEffect, useMemo, useState } from "react";
import { AdaptiveSheet } from "./AdaptiveSheet";
import { Button } from "./kit/Button";

export interface PickerOption {
  value: string;
  label: string;
  note?: string;
}

export interface PickerSheetProps {
  title: string;
  description?: string;
  open: boolean;
  onClose(): void;
  options: readonly PickerOption[];
  selected: readonly string[];
  /** Single choice closes the sheet on a pick; multiple choice toggles and shows "Done". */
  multiple?: boolean;
  onChange(selected: string[]): void;
}

/** Lists above this length get the search field. */
export const PICKER_SEARCH_THRESHOLD = 12;

/** The options whose label contains `query`, ignoring case; all of them for a blank query. */
export function filterPickerOptions(options: readonly PickerOption[], query: string): PickerOption[] {
  const q = query.trim().toLowerCase();
  return q === "" ? [...options] : options.filter((o) => o.label.toLowerCase().includes(q));
}

export function PickerSheet({ title, description, open, onClose, options, selected, multiple = false, onChange }: PickerSheetProps) {
  const [query, setQuery] = useState("");
  useEffect(() => {
    if (!open) setQuery("");
  }, [open]);
  const searchable = options.length > PICKER_SEARCH_THRESHOLD;
  const shown = useMemo(() => (searchable ? filterPickerOptions(options, query) : [...options]), [options, query, searchable]);

  const pick = (value: string) => {
    if (!multiple) {
      onChange([value]);
      onClose();
      return;
    }
    onChange(selected.includes(value) ? selected.filter((v) => v !== value) : [...selected, value]);
  };

  return (
    <AdaptiveSheet title={title} open={open} onClose={onClose} width={440}>
      {description && <p className="sheet-description">{description}</p>}
      {searchable && (
        <input
          type="search"
          className="picker-search"
          placeholder="Search"
          aria-label="Search"
          value={query}
          spellCheck={false}
          onChange={(e) => setQuery(e.target.value)}
        />
      )}
      <div role={multiple ? "group" : "radiogroup"} aria-label={title} className="picker-options">
        {shown.length === 0 ? (
          <p className="sidebar-empty">Nothing matches.</p>
        ) : (
          shown.map((o) => {
            const on = selected.includes(o.value);
            return (
              <button
                key={o.value}
                type="button"
                role={multiple ? "checkbox" : "radio"}
                aria-checked={on}
                className="picker-option"
                onClick={() => pick(o.value)}
              >
                <span className="picker-label">{o.label}</span>
                {o.note && <span className="picker-note">{o.note}</span>}
                {on && <Check className="picker-check" size={16} aria-hidden="true" />}
              </button>
            );
          })
        )}
      </div>
      {multiple && (
        <div className="kit-dialog-footer">
          <Button onClick={onClose}>Done</Button>
        </div>
      )}
    </AdaptiveSheet>
  );
}
