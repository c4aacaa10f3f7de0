#include <Attrix/SimpleExpressionLink.hpp>

#include <Torvik/log/Trace.hpp>

#include <vector>

namespace Attrix
{
  namespace
  {
    // Feedback through the output (an output that is also an input, or a ring
    // of links) may keep asking for new updates; after this many rounds of one
    // update the link stops, instead of recursing without end.
    constexpr int kMaxUpdateRounds = 100;
  }

  struct SimpleExpressionLink::D
  {
    struct Input
    {
      Attribute* attribute = nullptr;
      int changeId = 0;
      int deleteId = 0;
      float defaultValue = 0.0f;
    };

    // Grows inputs and values so that `index` is valid.
    void grow(int index)
    {
      if (size_t(index) >= inputs.size())
      {
        inputs.resize(size_t(index) + 1);
        values.resize(size_t(index) + 1, 0.0f);
      }
    }

    // Removes the listeners that the record holds on its attribute.
    void detach(Input& input)
    {
      if (input.attribute)
      {
        input.attribute->removeListener(input.changeId);
        input.attribute->removeListener(input.deleteId);
      }
      input.attribute = nullptr;
      input.changeId = 0;
      input.deleteId = 0;
    }

    void detachOutput()
    {
      if (output)
      {
        output->removeListener(outputDeleteId);
      }
      output = nullptr;
      outputDeleteId = 0;
    }

    // Writes the expression's result on all values to the output, if any.
    void update()
    {
      if (updating)
      {
        // Asked again from inside the write (the output's listeners changed an
        // input): the running update writes once more when it returns.
        again = true;
        return;
      }
      updating = true;
      int rounds = 0;
      do
      {
        again = false;
        if (!output)
        {
          break;
        }
        output->set(expression.evaluate(values), layer, Attribute::UNIT_NONE);
      } while (again && ++rounds < kMaxUpdateRounds);
      updating = false;
    }

    SimpleExpression expression{0.0f};
    // The attribute that receives results; not owned.
    Attribute* output = nullptr;
    Attribute::Layer layer = Attribute::USER;
    int outputDeleteId = 0;
    // Indexed by parameter.
    std::vector<Input> inputs;
    // Parameter values passed to evaluate, indexed by parameter.
    std::vector<float> values;
    bool updating = false;
    bool again = false;
  };

  SimpleExpressionLink::SimpleExpressionLink() : d(std::make_unique<D>()) {}

  SimpleExpressionLink::~SimpleExpressionLink()
  {
    for (D::Input& input : d->inputs)
    {
      d->detach(input);
    }
    d->detachOutput();
  }

  void SimpleExpressionLink::setExpression(const SimpleExpression& expression)
  {
    d->expression = expression;
    d->update();
  }

  const SimpleExpression& SimpleExpressionLink::expression() const { return d->expression; }

  void SimpleExpressionLink::setInput(SimpleExpression::Param param, Attribute* attribute)
  {
    const int index = param.index();
    if (index < 0)
    {
      Torvik::Trace::error("SimpleExpressionLink::setInput # Invalid parameter index %d", index);
      return;
    }
    d->grow(index);
    d->detach(d->inputs[size_t(index)]);
    D::Input& input = d->inputs[size_t(index)];
    input.attribute = attribute;
    if (attribute)
    {
      D* data = d.get();
      input.deleteId = attribute->addListener(
        [data, index] {
          D::Input& record = data->inputs[size_t(index)];
          record.attribute = nullptr;
          record.changeId = 0;
          record.deleteId = 0;
        },
        Attribute::DELETE_ROLE);
      input.changeId = attribute->addListener(
        [data, index, attribute] {
          data->values[size_t(index)] = attribute->asFloat(nullptr, Attribute::CURRENT_VALUE);
          data->update();
        },
        Attribute::CHANGE_ROLE);
      d->values[size_t(index)] = attribute->asFloat(nullptr, Attribute::CURRENT_VALUE);
    }
    else
    {
      d->values[size_t(index)] = input.defaultValue;
    }
    d->update();
  }

  void SimpleExpressionLink::setDefaultInput(SimpleExpression::Param param, float value)
  {
    const int index = param.index();
    if (index < 0)
    {
      Torvik::Trace::error("SimpleExpressionLink::setDefaultInput # Invalid parameter index %d", index);
      return;
    }
    d->grow(index);
    D::Input& input = d->inputs[size_t(index)];
    input.defaultValue = value;
    if (input.attribute)
    {
      return;
    }
    d->values[size_t(index)] = value;
    d->update();
  }

  void SimpleExpressionLink::setOutput(Attribute* attribute, Attribute::Layer layer)
  {
    d->detachOutput();
    d->output = attribute;
    d->layer = layer;
    if (!attribute)
    {
      return;
    }
    D* data = d.get();
    d->outputDeleteId = attribute->addListener(
      [data] {
        data->output = nullptr;
        data->outputDeleteId = 0;
      },
      Attribute::DELETE_ROLE);
    d->update();
  }
}
