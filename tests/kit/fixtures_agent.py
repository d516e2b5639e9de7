"""Fixtures giving a started scripted agent (tests/kit/scripted_agent.py), stopped after the test,
and an agent client factory (`agent_client`).

    def test_x(agent):                  # an agent that accepts, records and holds every connection
        agent.script = [[metadata(), replies(complete())]]   # may be set before the client connects

    def test_y(start_agent):            # a factory for one or more agents with their own scripts
        first = start_agent([[reject(401)], [metadata()]])
"""
import pytest

from kit.scripted_agent import ScriptedAgent


@pytest.fixture
def start_agent():
    started = []

    def start(script=None, **options):
        agent = ScriptedAgent(script, **options).start()
        started.append(agent)
        return agent

    yield start
    for agent in started:
        agent.stop()


@pytest.fixture
def agent(start_agent):
    return start_agent()


AGENT_TOKEN = "token-0123456789abcdef"


@pytest.fixture
def agent_client():
    """Factory: `agent_client(agent, **config_fields)` builds an `AgentWsV3Client` for that agent
    (user "u1", token AGENT_TOKEN, thread "t1" unless overridden). Nothing is opened yet."""
    def make(agent, **fields):
        from cli.wire_link import AgentWsV3Client, WireLinkConfig

        values = {"base_url": agent.url, "user_id": "u1", "user_token": AGENT_TOKEN, "thread_id": "t1"}
        values.update(fields)
        return AgentWsV3Client(WireLinkConfig(**values))

    return make
