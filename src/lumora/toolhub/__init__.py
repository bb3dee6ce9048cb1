"""The tools the assistant calls, their config records, schemas and registries."""

from .. import figkit  # noqa: F401  (figkit loads first)
from .. import deg  # noqa: F401
from .helpers import *  # noqa: F401,F403
from .records import *  # noqa: F401,F403
from .box_engine import *  # noqa: F401,F403
from .tool_box import *  # noqa: F401,F403
from .tool_cci import *  # noqa: F401,F403
from .tool_cnv import *  # noqa: F401,F403
from .tool_deg import *  # noqa: F401,F403
from .tool_gsea import *  # noqa: F401,F403
from .tool_markers import *  # noqa: F401,F403
from .tool_sankey import *  # noqa: F401,F403  (the tool, not figkit's plot_sankey)
from .tool_population import *  # noqa: F401,F403
from .tool_umap import *  # noqa: F401,F403
from .embed_sample import *  # noqa: F401,F403
from .tool_violin import *  # noqa: F401,F403
from .codegen import *  # noqa: F401,F403
from .definitions import *  # noqa: F401,F403
from .schemas import *  # noqa: F401,F403
from .registry import *  # noqa: F401,F403
from .registry import _to_plain  # noqa: F401
