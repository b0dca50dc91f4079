"""The files of a sweep: results.csv, one row per (mode, table size, method), and run.json,
the record of the run."""

import csv
import json

from .util import SweepError


CSV_FIELDS = ["mode", "tbl_size", "map_size", "method", "ps_per_lookup"]


def write_csv(path, results):
    with open(path, "w", newline="") as f:
        writer = csv.writer(f, lineterminator="\n")
        writer.writerow(CSV_FIELDS)
        for row in results:
            writer.writerow([row[k] for k in CSV_FIELDS])


def read_csv(path):
    try:
        f = open(path, newline="")
    except OSError as e:
        raise SweepError(f"cannot read {path}: {e.strerror}") from None
    with f:
        reader = csv.DictReader(f)
        missing = [k for k in CSV_FIELDS if k not in (reader.fieldnames or [])]
        if missing:
            raise SweepError(f"{path} is not a sweep results file: it has no column "
                             f"{', '.join(missing)}")
        rows = []
        for line, row in enumerate(reader, start=2):
            try:
                rows.append({"mode": row["mode"], "tbl_size": int(row["tbl_size"]),
                             "map_size": int(row["map_size"]), "method": row["method"],
                             "ps_per_lookup": int(row["ps_per_lookup"])})
            except (TypeError, ValueError):
                raise SweepError(f"{path}:{line}: not a results row: "
                                 f"{','.join(str(v) for v in row.values())}") from None
    return rows


def write_record(path, record):
    with open(path, "w") as f:
        json.dump(record, f, indent=2, ensure_ascii=False)
        f.write("\n")
