"""convert_many on a real batch queue: a one-node SLURM cluster on this machine (scripts/slurm.sh:
Debian's slurm-wlm and munge, every file in a folder of the test's own), its Dask workers started as
batch jobs by dask-jobqueue's SLURMCluster. The study and its checks are the local cluster's
(test_dask.py), and the documentation's study page (docs/tasks/study.md), SLURM example included,
runs as written. Where SLURM
cannot start, the tests say why and are skipped; the daemons and jobs they start end with them."""

import os
import pathlib
import subprocess
import sys

import pytest

import doc_examples
from conftest import COMMAND, DATA
from many_checks import check_mzml_study, check_parquet_study, study_folders

jobqueue = pytest.importorskip("dask_jobqueue", reason="dask-jobqueue is not installed (scripts/setup.sh installs it)")
distributed = pytest.importorskip("distributed")

REPO = pathlib.Path(__file__).resolve().parents[2]
SCRIPT = REPO / "scripts" / "slurm.sh"
EXAMPLE = REPO / "docs" / "tasks" / "study.md"


@pytest.fixture(scope="module")
def slurm(tmp_path_factory):
    """The cluster's folder, with SLURM_CONF set for sbatch, squeue and scancel while it runs."""
    if not SCRIPT.is_file():
        pytest.skip(f"{SCRIPT} is not here (a test run outside the repository)")
    folder = tmp_path_factory.mktemp("slurm")
    # With this process's id: the cluster stops when the session ends, even if it is killed.
    started = subprocess.run(["bash", str(SCRIPT), "start", str(folder), str(os.getpid())], capture_output=True,
                             text=True, timeout=120)
    if started.returncode != 0:
        pytest.skip(f"SLURM cannot start here: {started.stderr.strip() or started.returncode}")
    previous = os.environ.get("SLURM_CONF")
    os.environ["SLURM_CONF"] = started.stdout.split()[-1]
    try:
        yield folder
    finally:
        subprocess.run(["bash", str(SCRIPT), "stop", str(folder)], check=False, timeout=120)
        if previous is None:
            os.environ.pop("SLURM_CONF", None)
        else:
            os.environ["SLURM_CONF"] = previous


def job_logs(folder):
    logs = sorted((folder / "jobs").glob("*")) if (folder / "jobs").is_dir() else []
    return "\n".join(f"{p.name}: {p.read_text(errors='replace')[-2000:]}" for p in logs)


@pytest.fixture(scope="module")
def client(slurm):
    # Two batch jobs, each one worker of one thread: tasks run in two processes, as on a cluster.
    cluster = jobqueue.SLURMCluster(cores=1, processes=1, memory="2GB", walltime="00:30:00", queue="compute",
                                    log_directory=str(slurm / "jobs"),
                                    scheduler_options={"dashboard_address": ":0"})
    try:
        cluster.scale(jobs=2)
        with distributed.Client(cluster) as c:
            try:
                c.wait_for_workers(2, timeout=120)
            except TimeoutError:
                pytest.fail(f"the batch jobs did not start their workers:\n{job_logs(slurm)}")
            yield c
    finally:
        cluster.close()


@pytest.fixture(scope="module")
def study(make_realistic, damaged_folder):
    return study_folders(make_realistic, damaged_folder)


def test_many_folders_to_mzml_on_slurm_equal_the_single_process_conversion(client, study, tmp_path):
    check_mzml_study(client, study, tmp_path)
    # The tasks ran in the batch jobs' workers.
    assert {w["name"] for w in client.scheduler_info()["workers"].values()} <= {
        f"SLURMCluster-{i}" for i in range(2)}


def test_many_folders_to_a_parquet_study_on_slurm(client, study, tmp_path):
    check_parquet_study(client, study, tmp_path)


def test_the_documented_study_runs_as_written_on_slurm(slurm, tmp_path):
    # The page's examples in turn, as the documentation's tests run them, but with SLURM's own
    # sbatch and scancel (SLURM_CONF names this cluster): the SLURM example's jobs run here.
    before = jobs()
    done = subprocess.run([sys.executable, doc_examples.__file__, str(EXAMPLE), str(tmp_path), str(DATA),
                           str(COMMAND.parent)], capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr[-3000:] + job_logs(slurm)
    # The example's own jobs are gone from the queue once it is done.
    assert jobs() <= before


def jobs():
    """The ids of the jobs in the queue."""
    queue = subprocess.run(["squeue", "-h", "-o", "%i"], capture_output=True, text=True, check=True).stdout
    return set(queue.split())
