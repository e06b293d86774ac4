"""CIMOptimizer: Ising matrices solved as tasks on the coherent Ising machine's cloud gateway."""

import logging
from typing import IO, Any

import numpy as np
import numpy.typing as npt

from orvane.core import IsingSolver, QuboSolver

logger: logging.Logger

CREATE_TASK_URL: str
GET_TASK_RESULT_URL: str
SIGN_OSS_URL: str
GATEWAY_DOMAIN_NAME: str

class TaskMode:
    OPTIMIZATION: str
    SAMPLING: str

class TaskStatusCode:
    TASK_DOES_NOT_EXISTS: str
    COMPLETED: str
    VALIDATING: str
    CALCULATING: str
    VALIDATE_FAILED: str

class ResponseStatusCode:
    SUCCESS: str
    AUTH_FAILED: int

class CIMOptimizer(IsingSolver, QuboSolver):
    matrix: npt.ArrayLike | None
    task_name: str
    wait: bool
    save_dir: str
    project_no: str | None
    task_mode: str
    sample_number: int
    interval: float
    _authorization: str
    def __init__(
        self,
        task_name: str,
        wait: bool = False,
        interval: float = 1,
        project_no: str | None = None,
        task_mode: str = ...,
        sample_number: int = 10,
    ) -> None: ...
    @staticmethod
    def _ising_to_csv(ising_matrix: npt.ArrayLike) -> str: ...
    @staticmethod
    def _str_to_md5_hash(data: str) -> str: ...
    @staticmethod
    def _ising_to_md5_hash(ising_matrix: npt.ArrayLike) -> str: ...
    def _upload_file_to_oss(self, file_name: str, file_like_object: IO[str]) -> str | None: ...
    def _create_task(self, csv_data: str, task_name: str, file_hash: str) -> None: ...
    def _get_task_result_internal(self, task_name: str, file_hash: str) -> Any: ...
    def _query_task_status(self, task_name: str, file_hash: str) -> dict[str, Any] | None: ...
    def _handle_task_status(self, task_data: dict[str, Any], task_name: str) -> str | None: ...
    def _load_from_file(self, file_path: str) -> np.ndarray: ...
    def _save_task_result(self, task_data: dict[str, Any], solution_file_path: str) -> np.ndarray: ...
    def _check_existing_result(self, task_name: str, result_filename: str) -> np.ndarray | None: ...
    def _get_or_create_task(
        self, csv_data: str, task_name: str, solution_file_path: str, file_hash: str
    ) -> np.ndarray | None: ...
    def _solve(self, ising_matrix: npt.ArrayLike | None = None) -> np.ndarray | None: ...
    def solve(self, ising_matrix: npt.ArrayLike) -> np.ndarray | None: ...
    def get_task_result(self, ising_matrix: npt.ArrayLike) -> dict[str, Any] | None: ...
